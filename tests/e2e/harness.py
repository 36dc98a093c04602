"""The pieces an end-to-end run of the real program is made of, shared by the test and the
measurements: a sandbox (temporary home with XDG directories and an unlocked gnome-keyring on the
session bus the caller runs in), the standalone fake cloud in its practice mode with its control
endpoints, simulated GDT devices, WebKitWebDriver driving the program's own window, the tray menu
over D-Bus, and screenshots of the virtual display.

Standard library only. Every wait is for a condition with a generous limit: a loaded machine starts
a web view slowly, and nothing here depends on it being fast.
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PATIENCE = 120.0  # seconds for any one condition


class Failure(Exception):
    pass


def wait_until(what, probe, limit=PATIENCE, step=0.1):
    """Calls probe() until it answers something true; that answer, or Failure after `limit` s."""
    deadline = time.monotonic() + limit
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # the condition is not there yet
            last_error = e
        time.sleep(step)
    raise Failure(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_json(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            text = answer.read()
    except urllib.error.HTTPError as e:
        text = e.read()
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, {"raw": text.decode(errors="replace")}
    return 200, json.loads(text) if text else None


def _die_with_parent():
    # A child must not outlive the test when the test is killed (a CTest time-out, Ctrl-C).
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.setsid()


class Sandbox:
    """A temporary home for the program with its XDG directories, and the keyring on the bus."""

    def __init__(self, artefacts):
        self.root = tempfile.mkdtemp(prefix="velmor-e2e-")
        self.artefacts = artefacts
        os.makedirs(artefacts, exist_ok=True)
        self.home = os.path.join(self.root, "home")
        self.run_dir = os.path.join(self.root, "run")
        for d in ("home", "data", "config", "cache", "run", "logs"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.chmod(self.run_dir, 0o700)
        self.data_dir = os.path.join(self.root, "data", "de.velmor.daveziz")
        self.keyring = None
        self.processes = []
        self.shot_number = 0

    def env(self, **extra):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": self.run_dir,
            "NO_COLOR": "1",
            # A virtual display has no GPU.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        env.update(extra)
        return env

    def log_path(self, name):
        return os.path.join(self.root, "logs", name)

    def spawn(self, name, args, env=None, stdout=None):
        out = open(self.log_path(name + ".log"), "ab")
        p = subprocess.Popen(args, env=env or self.env(), stdout=stdout or out, stderr=out, preexec_fn=_die_with_parent)
        self.processes.append(p)
        return p

    def start_keyring(self):
        """gnome-keyring-daemon unlocked with a throw-away password, owning the Secret Service."""
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise Failure("no session bus (run under dbus-run-session)")
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
             "--control-directory=" + os.path.join(self.run_dir, "keyring")],
            env=self.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=open(self.log_path("keyring.log"), "ab"), preexec_fn=_die_with_parent)
        self.keyring.stdin.write(b"e2e-test")
        self.keyring.stdin.close()
        self.processes.append(self.keyring)
        wait_until("the Secret Service on the session bus", lambda: "true" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
            capture_output=True, text=True).stdout)

    def screenshot(self, label):
        """The whole virtual display as a PNG among the artefacts; its path."""
        self.shot_number += 1
        path = os.path.join(self.artefacts, f"{self.shot_number:02d}-{label}.png")
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PATIENCE)
        return path

    def close(self, keep=False):
        for p in reversed(self.processes):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.processes):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        logs = os.path.join(self.artefacts, "logs")
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(os.path.join(self.root, "logs"), logs, dirs_exist_ok=True)
        program_logs = os.path.join(self.data_dir, "logs")
        if os.path.isdir(program_logs):
            shutil.copytree(program_logs, os.path.join(logs, "program"), dirs_exist_ok=True)
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)


class Cloud:
    """The standalone fake cloud in practice mode, and its control endpoints."""

    def __init__(self, sandbox, binary, practice, port=None):
        self.practice_file = os.path.join(sandbox.root, "practice.json")
        with open(self.practice_file, "w") as f:
            json.dump(practice, f)
        self.port = port or free_port()
        self.process = sandbox.spawn("fake-cloud", [binary, "--practice", self.practice_file, "--port", str(self.port)])
        self.base_url = f"http://127.0.0.1:{self.port}"
        wait_until("the fake cloud", lambda: self.state() is not None)

    def state(self):
        status, body = http_json("GET", self.base_url + "/control/state")
        return body if status == 200 else None

    def approve(self):
        http_json("POST", self.base_url + "/control/approve", {})

    def release(self):
        http_json("POST", self.base_url + "/control/release", {})

    def uploads_by_result(self):
        counts = {}
        for u in self.state()["uploads"]:
            rid = (u.get("meta") or {}).get("result_id")
            counts[rid] = counts.get(rid, 0) + 1
        return counts


# ---- GDT files as the devices write them ----

def gdt_line(field, content, charset):
    body = f"{field:04d}".encode("ascii") + content.encode(charset)
    return f"{len(body) + 5:03d}".encode("ascii") + body + b"\r\n"


def gdt_record(record_type, fields, charset):
    """A record with 8000 first and a correct 8100 (the byte length of the whole record)."""
    body = b"".join(gdt_line(f, v, charset) for f, v in fields)
    head = gdt_line(8000, record_type, charset)
    length = len(head) + len(gdt_line(8100, "00000", charset)) + len(body)
    return head + gdt_line(8100, f"{length:05d}", charset) + body


def parse_gdt(data, charset):
    fields = []
    for raw in data.split(b"\r\n"):
        if len(raw) >= 7:
            fields.append((int(raw[3:7]), raw[7:].decode(charset)))
    return fields


def request_file(patient, exam, charset):
    """A ready-made GDT request (6302) as the cloud sends it inside a job."""
    fields = [(8315, "EKGRAUM2"), (8316, "VELMORAT"), (9206, "2" if charset == "cp437" else "3"), (9218, "02.10"),
              (3000, patient["nummer"]), (3101, patient["name"]), (3102, patient["vorname"]),
              (3103, patient["geburtsdatum"]), (8402, exam)]
    return gdt_record("6302", fields, charset)


def b64(data):
    return base64.b64encode(data).decode("ascii")


class Device:
    """A simulated GDT device: a process that answers the request files in its export directory
    with result files in its import directory (see gdt_device.py)."""

    def __init__(self, sandbox, name, charset, attachment=False):
        self.name = name
        self.charset = charset
        base = os.path.join(sandbox.root, "devices", name)
        self.export_dir = os.path.join(base, "export")
        self.import_dir = os.path.join(base, "import")
        self.answered = os.path.join(base, "answered.jsonl")
        for d in (self.export_dir, self.import_dir):
            os.makedirs(d, exist_ok=True)
        self.sandbox = sandbox
        self.attachment = attachment
        self.process = None

    def start(self, hold=""):
        """Answers requests from now on, except while the file `hold` exists."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdt_device.py")
        args = [sys.executable, script, "--export", self.export_dir, "--import", self.import_dir,
                "--charset", self.charset, "--log", self.answered, "--hold", hold]
        if self.attachment:
            args.append("--attachment")
        self.process = self.sandbox.spawn("device-" + self.name, args)

    def answers(self):
        if not os.path.exists(self.answered):
            return []
        with open(self.answered) as f:
            return [json.loads(line) for line in f if line.strip()]


# ---- WebDriver ----

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Browser:
    """The program started and driven by WebKitWebDriver through its automation hook."""

    def __init__(self, sandbox, program, env, label):
        self.sandbox = sandbox
        self.port = free_port()
        self.driver = sandbox.spawn("webdriver-" + label, ["WebKitWebDriver", f"--port={self.port}"], env=env)
        self.url = f"http://127.0.0.1:{self.port}"
        wait_until("WebKitWebDriver", lambda: http_json("GET", self.url + "/status")[0] == 200)
        status, body = http_json("POST", self.url + "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}, timeout=PATIENCE)
        if status != 200:
            raise Failure(f"no WebDriver session: {body}")
        self.session = body["value"]["sessionId"]
        self.pid = self.program_pid()

    def program_pid(self):
        children = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(self.driver.pid)],
                                  capture_output=True, text=True).stdout.split("\n")
        for line in children:
            parts = line.split()
            if len(parts) == 2 and parts[1].startswith("velmor"):
                return int(parts[0])
        raise Failure("the program is not a child of WebKitWebDriver")

    def call(self, method, path, body=None):
        status, answer = http_json(method, f"{self.url}/session/{self.session}{path}", body, timeout=PATIENCE)
        if status != 200:
            raise Failure(f"WebDriver {method} {path}: {answer}")
        return answer["value"]

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def go(self, route):
        self.script("location.hash = arguments[0]", "#" + route)

    def text(self):
        return self.script("return document.body ? document.body.innerText : ''")

    def wait_text(self, what, limit=PATIENCE):
        return wait_until(f"the text {what!r} on the page", lambda: what in self.text(), limit)

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def find_xpath(self, xpath):
        return self.call("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def button(self, label):
        """The visible button whose text holds `label`, once it is there and enabled."""
        xpath = f"//button[contains(normalize-space(.), {xpath_literal(label)}) and not(@disabled)]"
        return wait_until(f"the button {label!r}", lambda: self.find_xpath(xpath))

    def press(self, label):
        self.click(self.button(label))

    def type_into(self, css, text, clear=True):
        element = wait_until(f"the field {css}", lambda: self.find(css))
        if clear:
            self.call("POST", f"/element/{element}/clear", {})
        self.call("POST", f"/element/{element}/value", {"text": text})

    def end(self):
        """Ends the driver; the program (if still running) is left to the caller."""
        try:
            self.driver.terminate()
            self.driver.wait(timeout=30)
        except Exception:
            pass


def xpath_literal(text):
    return f'"{text}"' if '"' not in text else "concat('" + text.replace("'", "', \"'\", '") + "')"


# ---- the tray over D-Bus ----

def running(pid):
    """Whether the process exists and has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class TrayHost:
    """The indicator host on the session bus (tray_host.cpp): the program's tray icon registers
    there and exports its menu, which the test then uses as a panel would."""

    def __init__(self, sandbox, binary):
        self.out = sandbox.log_path("tray-host.out")
        self.process = sandbox.spawn("tray-host", [binary], stdout=open(self.out, "wb"))
        self.env = sandbox.env()
        wait_until("the tray host on the bus", lambda: "watching" in open(self.out).read())

    def items(self):
        with open(self.out) as f:
            return [line.split() for line in f if not line.startswith("watching") and line.strip()]

    def menu(self, name, path):
        answer = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"],
                                capture_output=True, text=True, env=self.env, timeout=30)
        if answer.returncode != 0:
            return None  # an item of a program that has ended
        return answer.stdout.split("'")[1] if "'" in answer.stdout else None

    def item(self, label):
        """The bus name, menu path and item id of `label` in the newest live tray menu, or none."""
        for name, path in reversed(self.items()):
            menu = self.menu(name, path)
            if menu is None:
                continue
            layout = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", menu, "--method",
                                     "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "[]"],
                                    capture_output=True, text=True, env=self.env, timeout=30).stdout
            found = find_menu_item(layout, label)
            if found is not None:
                return name, menu, found
        return None

    def click(self, label):
        """Activates the tray menu item `label` as the panel does when it is clicked."""
        name, menu, item = wait_until(f"the tray item {label!r}", lambda: self.item(label))
        subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", menu, "--method",
                        "com.canonical.dbusmenu.Event", str(item), "clicked", "<0>", "uint32 0"],
                       capture_output=True, text=True, env=self.env, timeout=30, check=True)


def find_menu_item(layout, label):
    """The id of the item labelled `label` in gdbus' text form of a dbusmenu layout."""
    marker = f"'label': <'{label}'>"
    at = layout.find(marker)
    if at < 0:
        return None
    start = layout.rfind("(", 0, at)
    return int(layout[start + 1:layout.index(",", start)])


def process_tree(pid):
    """`pid` and every process below it."""
    out = [pid]
    children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout.split()
    for c in children:
        out.extend(process_tree(int(c)))
    return out
