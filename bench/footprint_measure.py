"""The whole program's footprint beside the floor: a minimal GTK 3 + WebKitGTK 4.1 shell with a tray
icon showing a Vue page of about the same size from a custom scheme (built from
/work/shared/tools/shell-floor, see its README: `make -C <that dir> GEN=<dir>` after its page
generator; pass the binary with --floor-shell). bench/floor_shell.sh builds it, and beside it the same
shell whose page polls twice every 3 s as the program's Overview does (--floor-polls-shell): the
shown window is held against that one, since the program must make those polls; the hidden window
against the bare floor. A third floor (--floor-ages-shell) also writes ten ages in seconds at every
beat, as the Overview's account cards do: what one render a beat costs beside the polls.

First the practice is set up through the front end (tests/e2e/harness.py): five accounts, ten
devices, a few jobs run through the devices; the program is ended and its queue filled to --jobs
jobs by copying the real rows. Then, on one virtual display and session bus, in alternating rounds
(the order flips every round, so both see the same machine load), each side is started without
WebDriver and measured:

  * start to the page's first script: the floor's first (inline) script reports Date.now(); the
    program's page has no inline script, so its figure is the first bridge call the page makes,
    which its bundle sends while it mounts (read from the program's bridge log). The floor's first
    bridge call (after its page mounted and loaded) is printed beside it;
  * idle CPU over --idle-seconds, after --settle seconds, window shown (the program on its Overview):
    utime+stime of every process and thread from /proc, in % of one core;
  * the program again with its window closed to the tray (the window manager's close request);
    the floor cannot hide, so its shown figure is the reference;
  * PSS of all processes (the program or shell, WebKit's web and network processes) at the end of
    the shown window, from /proc/PID/smaps_rollup.

Run from the default build:

  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- python3 bench/footprint_measure.py \\
      --build build/default --floor-shell build/shell-floor/bare/minimal_shell \\
      [--floor-polls-shell build/shell-floor/polls/minimal_shell] \\
      [--floor-ages-shell build/shell-floor/ages/minimal_shell] [--rounds 5]

Prints min / median / max per measure and side, the paired ratios against the goals, and where the
CPU time goes per process and thread, with each thread's wake-ups a second (a timer that wakes for
next to nothing, such as WebKit's screen-refresh thread, shows there long before it fills whole
ticks); writes the rows as JSON into the artefacts directory.
"""

import argparse
import ctypes
import datetime
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from e2e_measure import DEVICES, Measure, build_paths, practice  # noqa: E402
from harness import wait_until  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")
# Both sides get the same WebKit environment (software rendering, no bubblewrap in a container).
WEBKIT_ENV = {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}
GOALS = {"shown_points": 0.1, "hidden_points": 0.02, "pss_ratio": 1.15, "startup_ratio": 1.2, "first_call_ratio": 1.2}


# ---- /proc ----

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def ticks_of(stat):
    fields = stat.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def comm_of(path):
    return (read(path) or "?").strip()


def wakes_of(status):
    """How often the thread went to sleep and was woken again (voluntary context switches): its wake-ups.
    Preemptions (the involuntary ones) count the machine's load, not the thread's timers."""
    for line in (status or "").splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    return 0


def threads(pids):
    """{(pid, tid): (process comm, thread comm, ticks, wake-ups)} for every thread of the processes."""
    out = {}
    for pid in pids:
        pcomm = comm_of(f"/proc/{pid}/comm")
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            stat = read(f"/proc/{pid}/task/{tid}/stat")
            if stat:
                # Unnamed threads carry the process's name: the main thread is told apart.
                tcomm = comm_of(f"/proc/{pid}/task/{tid}/comm") + (" (main)" if int(tid) == pid else "")
                out[(pid, int(tid))] = (pcomm, tcomm, ticks_of(stat),
                                        wakes_of(read(f"/proc/{pid}/task/{tid}/status")))
    return out


def pss_by_process(pids, field="Pss:"):
    """kB of `field` of smaps_rollup per process name. Pss_Anon: is what a loaded machine cannot take
    back without swap; the file-backed rest shrinks when the kernel reclaims the page cache."""
    out = {}
    for pid in pids:
        name = comm_of(f"/proc/{pid}/comm")
        for line in (read(f"/proc/{pid}/smaps_rollup") or "").splitlines():
            if line.startswith(field):
                out[name] = out.get(name, 0) + int(line.split()[1])
    return out


def idle_window(root, seconds):
    """CPU of the process tree of `root` over `seconds`: total %, and per (process, thread name) the %,
    the number of its threads that ran, its wake-ups per minute summed over its threads, and how
    many threads of that name there are."""
    pids = harness.process_tree(root)
    before, start = threads(pids), time.monotonic()
    time.sleep(seconds)
    pids = harness.process_tree(root)
    after, wall = threads(pids), time.monotonic() - start
    per = {}
    total = 0
    for key, (pcomm, tcomm, t, w) in after.items():
        # A thread born in the window counts from 0.
        used = t - (before[key][2] if key in before else 0)
        woke = w - (before[key][3] if key in before else 0)
        total += used
        name = (pcomm, tcomm)
        cpu, busy, wakes, count = per.get(name, (0.0, 0, 0.0, 0))
        per[name] = (cpu + 100.0 * used / HZ / wall, busy + (used > 0 or woke > 0), wakes + 60.0 * woke / wall,
                     count + 1)
    return 100.0 * total / HZ / wall, per, pids


# ---- the window manager's close request, without a window manager ----

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(pid):
    """Sends WM_DELETE_WINDOW to the visible top-level windows of `pid`, as a close button does."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                           text=True).stdout.split()
    if not found:
        raise harness.Failure(f"no visible window of process {pid}")
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    delete = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    for window in found:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = protocols
        event.xclient.format = 32
        event.xclient.l[0] = delete
        event.xclient.l[1] = 0  # CurrentTime
        x.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)
    wait_until("the window to be hidden", lambda: not subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True).stdout.split())


# ---- the queue at its size ----

def fill_queue(path, jobs):
    """Copies the real job (and result) rows until the queue holds `jobs` jobs over the accounts, all
    finished and recent (so that the retention keeps them), as a busy practice has them."""
    db = sqlite3.connect(path)
    try:
        rows = db.execute("SELECT uuid, device_id, payload_json, status, error, tenant_id FROM jobs").fetchall()
        results = {r[1]: r for r in db.execute("SELECT * FROM results WHERE job_uuid IS NOT NULL")}
        result_columns = [c[1] for c in db.execute("PRAGMA table_info(results)")]
        if not rows:
            raise harness.Failure("no jobs to copy in the queue")
        now = int(time.time())
        rng = random.Random(24)
        have = len(rows)
        with db:
            for n in range(have, jobs):
                uuid, device, payload, status, error, tenant = rows[n % len(rows)]
                new = f"7a3e0000-0000-4000-9000-{n:012d}"
                at = now - rng.randrange(3600)
                db.execute("INSERT INTO jobs (uuid, device_id, payload_json, status, error, created_at, updated_at,"
                           " tenant_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           (new, device, payload, status, error, at, at + 5, tenant))
                if uuid in results:
                    values = dict(zip(result_columns, results[uuid]))
                    values.update(uuid=f"8b4f0000-0000-4000-9000-{n:012d}", job_uuid=new, created_at=at + 5,
                                  uploaded_at=at + 6)
                    names = ", ".join(values)
                    marks = ", ".join(f"?{i}" for i in range(1, len(values) + 1))
                    db.execute(f"INSERT INTO results ({names}) VALUES ({marks})", list(values.values()))
        return db.execute("SELECT COUNT(*) FROM jobs").fetchone()[0], db.execute(
            "SELECT COUNT(*) FROM results").fetchone()[0]
    finally:
        db.close()


# ---- one launch of each side ----

def log_ms(line):
    """Milliseconds since the epoch of a program log line ("2026-12-19T13:46:27.123456Z ...")."""
    stamp = line.split(" ", 1)[0].rstrip("Z")
    t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() * 1000.0


def first_line(path, needle):
    for line in (read(path) or "").splitlines():
        if needle in line:
            return line
    return None


class Rounds:
    def __init__(self, run, args):
        self.run = run
        self.args = args
        self.sandbox = run.sandbox
        self.rows = []

    def launch(self, label, argv, env):
        out = self.sandbox.log_path(label + ".out")
        t0 = time.time() * 1000.0
        process = self.sandbox.spawn(label, argv, env=env, stdout=open(out, "wb"))
        return process, t0, out

    def program(self, r, measure=True, side="program", binary=None):
        env = self.sandbox.env(VELMOR_BASE_URL=self.run.cloud.base_url,
                               VELMOR_LOG="info,velmor_daveziz_lib::bridge=debug", **WEBKIT_ENV)
        label = f"{side}-{r}"
        process, t0, out = self.launch(label, [binary or self.args.program], env)
        err = self.sandbox.log_path(label + ".log")
        call = wait_until("the page's first bridge call",
                          lambda: first_line(err, "Aufruf") or first_line(out, "Aufruf"))
        row = {"round": r, "side": side, "startup_ms": round(log_ms(call) - t0, 1),
               # The first line the program logs comes from its set-up, before the window loads the page.
               "setup_ms": round(log_ms((read(out) or read(err)).splitlines()[0]) - t0, 1)}
        if not measure:
            self.end_program(process)
            return row
        self.measure_shown(row, process.pid, r, side)
        close_window(process.pid)
        time.sleep(self.args.settle)
        watching = self.observe(process.pid, f"{side}-{r}-hidden")
        row["cpu_hidden"], row["threads_hidden"], _ = idle_window(process.pid, self.args.idle_seconds)
        self.stop_observing(watching)
        self.end_program(process)
        return row

    def measure_shown(self, row, pid, r, side):
        """The shown window's idle CPU (per thread) and memory (per process) into `row`, after the
        settle time; the first round also takes a screenshot. Gives the processes measured."""
        time.sleep(self.args.settle)
        watching = self.observe(pid, f"{side}-{r}-shown")
        row["cpu_shown"], row["threads_shown"], pids = idle_window(pid, self.args.idle_seconds)
        self.stop_observing(watching)
        row["pss_by_process"] = pss_by_process(pids)
        row["pss_mib"] = sum(row["pss_by_process"].values()) / 1024
        row["pss_anon_mib"] = sum(pss_by_process(pids, "Pss_Anon:").values()) / 1024
        row["processes"] = len(pids)
        if r == 1:
            self.run.shot(side + "-shown")
        return pids

    def observe(self, pid, label):
        """The tools asked for (--perf, --strace), started on the process tree of `pid` for one window."""
        return (self.profile(pid, label) if self.args.perf else []) + (self.trace(pid, label) if self.args.strace else [])

    @staticmethod
    def stop_observing(tools):
        for tool in tools:
            tool.send_signal(2)  # perf writes its data on SIGINT; strace detaches
            tool.wait(timeout=60)

    def profile(self, pid, label):
        """perf's call-graph samples of every process of the tree (all their threads) while the window
        runs; read with `perf report -i <file> --sort comm,dso,sym`."""
        path = os.path.join(self.args.artefacts, f"perf-{label}.data")
        pids = ",".join(str(p) for p in harness.process_tree(pid))
        return [subprocess.Popen(["perf", "record", "-q", "-g", "-F", "499", "-p", pids, "-o", path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]

    def trace(self, pid, label):
        """strace of every process of the program's tree (all threads, wall-clock times) while the
        window runs, one file per process: what wakes at idle. Slows what it traces: the CPU figures
        of such a run are not comparable."""
        tracers = []
        for p in harness.process_tree(pid):
            path = os.path.join(self.args.artefacts, f"strace-{label}-{comm_of(f'/proc/{p}/comm')}-{p}.txt")
            # The trace names threads by id only: their names beside it, as they are when it starts.
            with open(path[:-len(".txt")] + "-threads.txt", "w") as names:
                for tid in sorted(os.listdir(f"/proc/{p}/task"), key=int):
                    names.write(f"{tid} {comm_of(f'/proc/{p}/task/{tid}/comm')}\n")
            tracers.append(subprocess.Popen(["strace", "-f", "-tt", "-qq", "-o", path, "-p", str(p)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return tracers

    def end_program(self, process):
        self.run.tray.click("Beenden")
        wait_until("the program to end", lambda: process.poll() is not None, limit=60)

    def floor(self, r, measure=True, side="floor", binary=None):
        env = self.sandbox.env(**WEBKIT_ENV)
        process, t0, out = self.launch(f"{side}-{r}", [binary or self.args.floor_shell, "--tray"], env)
        ready = wait_until("the floor's page", lambda: first_line(out, "READY"))
        first = float(first_line(out, "FIRST_SCRIPT").split()[1])
        hello = float(first_line(out, "HELLO").split()[1])
        row = {"round": r, "side": side, "startup_ms": round(first - t0, 1),
               "first_call_ms": round(hello - t0, 1), "ready_ms": round(float(ready.split()[1]) - t0, 1)}
        pids = harness.process_tree(process.pid)
        if measure:
            pids = self.measure_shown(row, process.pid, r, side)
        for pid in reversed(pids):
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        process.wait(timeout=30)
        return row

    def floor_polls(self, r, measure=True):
        return self.floor(r, measure, side="floor-polls", binary=self.args.floor_polls_shell)

    def floor_ages(self, r, measure=True):
        return self.floor(r, measure, side="floor-ages", binary=self.args.floor_ages_shell)

    def compare(self, r, measure=True):
        return self.program(r, measure, side="compare", binary=self.args.compare)

    def all(self):
        sides = ([self.program, self.floor] + ([self.floor_polls] if self.args.floor_polls_shell else [])
                 + ([self.floor_ages] if self.args.floor_ages_shell else [])
                 + ([self.compare] if self.args.compare else []))
        # One unmeasured launch of each first: the page cache is warm for all.
        for side in sides:
            row = side(0, measure=False)
            print(f"warm-up {row['side']}: start {row['startup_ms']} ms", flush=True)
        # Without an idle window only the start-up is measured (many launches are needed for it).
        measure = self.args.idle_seconds > 0
        for r in range(1, self.args.rounds + 1):
            # The order turns every round, so that every side sees every position.
            k = (r - 1) % len(sides)
            for side in sides[k:] + sides[:k]:
                row = side(r, measure)
                self.rows.append(row)
                print(f"round {r} {row['side']}: start {row['startup_ms']} ms"
                      + (f", shown {row['cpu_shown']:.3f} %" if "cpu_shown" in row else "")
                      + (f", hidden {row['cpu_hidden']:.3f} %" if "cpu_hidden" in row else "")
                      + (f", PSS {row['pss_mib']:.1f} MiB" if "pss_mib" in row else ""), flush=True)
        return self.rows


# ---- the report ----

def mmm(values):
    values = sorted(values)
    return f"{values[0]:.3f} / {statistics.median(values):.3f} / {values[-1]:.3f}"


def report(rows, side="program"):
    program = [r for r in rows if r["side"] == side]
    floor = [r for r in rows if r["side"] == "floor"]
    polls = [r for r in rows if r["side"] == "floor-polls"]
    ages = [r for r in rows if r["side"] == "floor-ages"]
    ages_by_round = {r["round"]: r for r in ages}
    by_round = {r["round"]: r for r in floor}
    polls_by_round = {r["round"]: r for r in polls}
    pairs = [(p, by_round[p["round"]]) for p in program if p["round"] in by_round]
    # The shown window against the floor that makes the same polls, where it was measured.
    shown_pairs = [(p, polls_by_round[p["round"]]) for p in program if p["round"] in polls_by_round] or pairs
    idle = "cpu_shown" in program[0]
    lines = ["", "min / median / max over the rounds:"]
    if idle:
        lines += [f"  idle CPU shown, % of a core:   program {mmm([r['cpu_shown'] for r in program])}"
                  f"   floor {mmm([r['cpu_shown'] for r in floor])}"
                  + (f"   floor with polls {mmm([r['cpu_shown'] for r in polls])}" if polls else "")
                  + (f"   floor with polls and ages {mmm([r['cpu_shown'] for r in ages])}" if ages else ""),
                  f"  idle CPU hidden, % of a core:  program {mmm([r['cpu_hidden'] for r in program])}"
                  "   (floor: its shown figure)",
                  f"  PSS MiB:                       program {mmm([r['pss_mib'] for r in program])}"
                  f"   floor {mmm([r['pss_mib'] for r in floor])}",
                  f"  of it anonymous PSS, MiB:      program {mmm([r['pss_anon_mib'] for r in program])}"
                  f"   floor {mmm([r['pss_anon_mib'] for r in floor])}"]
    lines += [f"  start to first script, ms:     program {mmm([r['startup_ms'] for r in program])}"
              f"   floor {mmm([r['startup_ms'] for r in floor])}",
              f"  start to first bridge call ms: program {mmm([r['startup_ms'] for r in program])}"
              f"   floor {mmm([r['first_call_ms'] for r in floor])}",
              f"  start to the program's set-up, ms: {mmm([r['setup_ms'] for r in program])}",
              "", "paired by round (min / median / max), against the goals:"]
    figures = {"startup_ratio": [p["startup_ms"] / f["startup_ms"] for p, f in pairs],
               "first_call_ratio": [p["startup_ms"] / f["first_call_ms"] for p, f in pairs]}
    if idle:
        figures.update({
            "shown_points": [p["cpu_shown"] - f["cpu_shown"] for p, f in shown_pairs],
            "hidden_points": [p["cpu_hidden"] - f["cpu_shown"] for p, f in pairs],
            "pss_ratio": [p["pss_mib"] / f["pss_mib"] for p, f in pairs],
        })
    names = {"shown_points": "idle shown, program - floor" + (" with polls" if polls else "") + ", points", "hidden_points": "idle hidden, program - floor, points",
             "pss_ratio": "PSS, program / floor", "startup_ratio": "start-up, program / floor",
             "first_call_ratio": "first bridge call, program / floor"}
    for key, values in figures.items():
        median = statistics.median(values)
        lines.append(f"  {names[key]:<40} {mmm(values)}   goal <= {GOALS[key]}: "
                     + ("met" if median <= GOALS[key] else "not met") + " (median)")
    if idle and ages:
        # No goal of its own: how far the program is from a floor that renders once a beat, as its ages ask.
        beside = [p["cpu_shown"] - ages_by_round[p["round"]]["cpu_shown"] for p in program if p["round"] in ages_by_round]
        lines.append(f"  {'idle shown, program - floor with polls and ages, points':<40} {mmm(beside)}")
    others = ((("floor-polls", polls),) if polls else ()) + ((("floor-ages", ages),) if ages else ())
    for side, side_rows in (("program", program), ("floor", floor)) + others if idle else ():
        for window in ("shown", "hidden"):
            key = "threads_" + window
            if key not in side_rows[0]:
                continue
            names_seen = sorted({n for r in side_rows for n in r[key]})
            none = (0.0, 0, 0.0, 0)
            per = {n: (statistics.median([r[key].get(n, none)[0] for r in side_rows]),
                       max(r[key].get(n, none)[1] for r in side_rows),
                       statistics.median([r[key].get(n, none)[2] for r in side_rows]),
                       max(r[key].get(n, none)[3] for r in side_rows)) for n in names_seen}
            lines.append(f"\nwhere the CPU goes, {side}, window {window} (median % of a core per process and"
                         " thread name; threads that ran or woke, of threads of the name; median wake-ups a"
                         " minute, all its threads together):")
            for (pcomm, tcomm), (v, busy, wakes, count) in sorted(per.items(), key=lambda kv: (-kv[1][0], -kv[1][2])):
                if busy:
                    lines.append(f"  {v:7.3f}  {pcomm:<18} {tcomm:<28} {busy:>3} of {count:<3} {wakes:8.0f} /min")
        names_seen = sorted({n for r in side_rows for n in r["pss_by_process"]})
        lines.append(f"\nPSS of {side} per process (median MiB):")
        for n in names_seen:
            lines.append(f"  {statistics.median([r['pss_by_process'].get(n, 0) for r in side_rows]) / 1024:7.1f}  {n}")
    return "\n".join(lines), figures


class Setup(Measure):
    def prepare(self, jobs):
        """Accounts, devices and a first jobs through the front end; the program ended; the queue filled."""
        self.measure(DEVICES, 1)
        wait_until("the program to end", lambda: not harness.running(self.browser.pid), limit=60)
        self.browser.end()
        return fill_queue(os.path.join(self.sandbox.data_dir, "queue.sqlite"), jobs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/default")
    p.add_argument("--floor-shell", required=True, help="minimal_shell built with its tray icon")
    p.add_argument("--floor-polls-shell", help="the same shell whose page polls twice every 3 s (bench/floor_shell.sh)")
    p.add_argument("--floor-ages-shell",
                   help="the polling shell whose page also writes ten ages in seconds every 3 s (bench/floor_shell.sh)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--perf", action="store_true", help="perf samples of each side's processes in every idle window")
    p.add_argument("--strace", action="store_true",
                   help="strace of the program's processes while its window is hidden (slows them)")
    p.add_argument("--compare", help="another build of the program, measured beside it in the same rounds")
    p.add_argument("--program", dest="program_override", help="the program to measure, when not the build's own (a kept copy, for example)")
    p.add_argument("--jobs", type=int, default=10_000)
    p.add_argument("--idle-seconds", type=int, default=60)
    p.add_argument("--settle", type=int, default=5)
    args = p.parse_args()
    args.floor_shell = os.path.abspath(args.floor_shell)
    args.floor_polls_shell = os.path.abspath(args.floor_polls_shell) if args.floor_polls_shell else None
    args.floor_ages_shell = os.path.abspath(args.floor_ages_shell) if args.floor_ages_shell else None
    args.compare = os.path.abspath(args.compare) if args.compare else None
    build_paths(args, "footprint-artefacts")
    if args.program_override:
        args.program = os.path.abspath(args.program_override)
    run = Setup(args)
    try:
        jobs, results = run.prepare(args.jobs)
        print(f"queue: {jobs} jobs, {results} results; {len(practice(0)['companies'])} accounts, {DEVICES} devices",
              flush=True)
        rows = Rounds(run, args).all()
    finally:
        run.sandbox.close()
    text, figures = report(rows)
    print(text)
    if args.compare:
        text, compared = report(rows, "compare")
        print(f"\n---- {args.compare} ----" + text.replace("program", "compare"))
        figures = {"program": figures, "compare": compared}
    for r in rows:
        for key in ("threads_shown", "threads_hidden"):
            if key in r:
                r[key] = {f"{a}/{b}": v for (a, b), v in r[key].items()}
    with open(os.path.join(args.artefacts, "footprint.json"), "w") as f:
        json.dump({"rows": rows, "paired": figures, "goals": GOALS}, f, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
