"""Measurements of the real program in the end-to-end environment (tests/e2e/harness.py): the
program on a virtual display with a real keyring, against the practice fake cloud, paired with five
accounts through its front end and with ten GDT devices saved in its Devices page.

  * result file complete in a device's import directory -> upload request at the fake cloud, for a
    series of exam orders answered one after another (distribution in ms);
  * idle CPU of all the program's processes (the program and WebKit's web and network processes)
    over a quiet minute, from /proc/<pid>/stat, as a percentage of one core;
  * idle memory of the same processes as PSS, from /proc/<pid>/smaps_rollup.

Run on a display and a private session bus, from the default build:

  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- python3 bench/e2e_measure.py \\
      --build build/default [--jobs 20] [--idle-seconds 60]

The figures are printed and written as JSON into the artefacts directory (printed too).
"""

import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from e2e_test import Run  # noqa: E402
from harness import wait_until  # noqa: E402

ACCOUNTS = 5
DEVICES = 10


def practice(jobs):
    companies = [{"uuid": f"c-praxis-{n}", "name": f"Praxis Nummer {n}"} for n in range(1, ACCOUNTS + 1)]
    orders = []
    customers = {}
    for n in range(jobs):
        number = str(5000 + n)
        patient = {"nummer": number, "name": "Muster", "vorname": f"Person{n}", "geburtsdatum": "01011970",
                   "geschlecht": "W"}
        customers[number] = {"id": "k-" + number, "record_url": "https://cloud.example/k/" + number,
                             "last_name": "Muster", "first_name": patient["vorname"]}
        orders.append({"job_id": f"7a3e0000-0000-4000-8000-{n:012d}", "company": companies[0]["uuid"],
                       "payload": {"type": "exam_order", "device_id": f"@Gerät {n % DEVICES + 1:02d}",
                                   "untersuchungsart": "EKG",
                                   "patient": patient}})
    return {"user_code": "MESS-0001", "companies": companies, "customers": customers, "jobs": orders}


def build_paths(args, artefacts):
    """The program, the fake cloud and the tray host of the build in `args.build`, and the artefacts
    directory `bench/<artefacts>` there, set on `args`."""
    build = os.path.abspath(args.build)
    args.program = os.path.join(build, "apps/desktop/lib/velmor-daveziz")
    args.fake_cloud = os.path.join(build, "tools/fake-cloud/fake_cloud")
    args.tray_host = os.path.join(build, "tests/e2e/velmor_e2e_tray_host")
    args.artefacts = os.path.join(build, "bench", artefacts)
    print(f"artefacts: {args.artefacts}", flush=True)


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Measure(Run):
    def pair(self, company, first):
        b = self.browser
        if not first:
            b.go("/accounts")
            b.press("+ Account verbinden")
        wait_until("the user code", lambda: "MESS-0001" in b.text())
        self.cloud.approve()
        b.go("/accounts")
        b.wait_text(company)

    def measure(self, jobs, idle_seconds):
        args = self.args
        self.sandbox.start_keyring()
        self.tray = harness.TrayHost(self.sandbox, args.tray_host)
        doc = practice(jobs)
        self.cloud = harness.Cloud(self.sandbox, args.fake_cloud, doc)
        devices = [harness.Device(self.sandbox, f"geraet{n:02d}", "cp437") for n in range(1, DEVICES + 1)]
        for d in devices:
            d.start()
        self.start_program("measure")
        for n, company in enumerate(doc["companies"]):
            self.pair(company["name"], n == 0)
        for n, d in enumerate(devices, 1):
            self.add_device(f"Gerät {n:02d}", d, "cp437", f"GERAET{n:02d}", share=doc["companies"][0]["name"])
        wait_until("the cloud to know the devices", lambda: harness.http_json(
            "POST", self.cloud.base_url + "/control/release", {})[0] == 200, step=1.0)
        wait_until(f"{jobs} uploads", lambda: len(self.cloud.state()["uploads"]) >= jobs, limit=60 + 10 * jobs)

        complete = {a["patient"]: a["complete_ms"] for d in devices for a in d.answers()}
        patient_of = {j["job_id"]: j["payload"]["patient"]["nummer"] for j in doc["jobs"]}
        latencies = sorted(u["at_ms"] - complete[patient_of[u["meta"]["job_id"]]] for u in self.cloud.state()["uploads"])

        # Idle: nothing to do but the link's polls and the watchers' rounds.
        time.sleep(10)
        pids = harness.process_tree(self.browser.pid)
        start_ticks, start = cpu_ticks(pids), time.monotonic()
        time.sleep(idle_seconds)
        used = (cpu_ticks(pids) - start_ticks) / os.sysconf("SC_CLK_TCK")
        cpu_percent = 100.0 * used / (time.monotonic() - start)
        pss = pss_kib(pids)
        self.shot("measured")
        self.tray.click("Beenden")

        quantiles = statistics.quantiles(latencies, n=20) if len(latencies) > 1 else latencies * 19
        return {
            "result_to_upload_ms": {"count": len(latencies), "min": latencies[0], "median": statistics.median(latencies),
                                    "p95": quantiles[18], "max": latencies[-1]},
            "idle_cpu_percent_of_one_core": round(cpu_percent, 3),
            "idle_seconds": idle_seconds,
            "idle_pss_mib": round(pss / 1024, 1),
            "processes": len(pids),
            "accounts": ACCOUNTS,
            "devices": DEVICES,
        }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/default")
    # One request per device at a time: the jobs are spread over the devices and taken a poll apart.
    p.add_argument("--jobs", type=int, default=20)
    p.add_argument("--idle-seconds", type=int, default=60)
    args = p.parse_args()
    build_paths(args, "e2e-artefacts")
    run = Measure(args)
    try:
        figures = run.measure(args.jobs, args.idle_seconds)
    finally:
        run.sandbox.close()
    print(json.dumps(figures, indent=2, ensure_ascii=False))
    with open(os.path.join(args.artefacts, "figures.json"), "w") as f:
        json.dump(figures, f, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
