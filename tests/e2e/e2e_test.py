"""The whole road of a practice's jobs in the real program, end to end.

The real program velmor-daveziz runs on the virtual display of the caller (xvfb-run) and the
caller's private session bus (dbus-run-session), with a real gnome-keyring as its credential store,
against the standalone fake cloud in practice mode and two simulated GDT devices (one cp437 with an
attachment on each result, one ISO-8859-15). WebKitWebDriver drives the program's own window:
pairing with the user code shown, the devices saved in the Devices page, the lab-request target;
then the cloud releases an exam order for each device and a ready-made GDT file, the devices answer,
and every result must arrive once with its attachments and every job end "uploaded". The program is
killed (SIGKILL) while a job is open and started again: nothing is lost, nothing uploaded twice.
The Jobs and Results pages show the jobs, a diagnostics bundle is exported through the desktop's
save dialog (typed into with xdotool), and the program ends through the tray's "Beenden" (clicked
over D-Bus as a panel does, tray_host.cpp). Last, the same program built with a key made for the
run (update_program.cpp) stages an update from the fake cloud, restarts through restart_app from
the front end, installs the package at the next start and starts once more.

    e2e_test.py --program PATH --update-program PATH --signer PATH --tray-host PATH \
                --fake-cloud PATH --artefacts DIR

Screenshots and logs go to the artefacts directory, which is printed. Exit 0 when every check
held, 1 with the reason otherwise, 77 (skipped) when a tool it needs is missing.
"""

import argparse
import os
import platform
import shutil
import signal
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Failure, wait_until  # noqa: E402

JOB_A = "5f0c2a1e-0001-4c6e-9a51-000000000a01"
JOB_B = "5f0c2a1e-0002-4c6e-9a51-000000000b02"
JOB_LAB = "5f0c2a1e-0003-4c6e-9a51-000000000c03"
JOB_LATE = "5f0c2a1e-0004-4c6e-9a51-000000000d04"
USER_CODE = "WDJB-MJHT"
COMPANY = {"uuid": "c-praxis-sonnenhof", "name": "Praxis Sonnenhof"}

PATIENT_A = {"nummer": "4711", "name": "Müller", "vorname": "Jürgen", "geburtsdatum": "03041961", "geschlecht": "M"}
PATIENT_B = {"nummer": "4712", "name": "Weiß", "vorname": "Zoë", "geburtsdatum": "17111984", "geschlecht": "W"}
PATIENT_C = {"nummer": "4713", "name": "Öztürk", "vorname": "Ayla", "geburtsdatum": "29021972", "geschlecht": "W"}
PATIENT_D = {"nummer": "4714", "name": "Schäfer", "vorname": "Anna", "geburtsdatum": "01011990", "geschlecht": "W"}


def practice(update=None):
    lab = harness.request_file(PATIENT_C, "LABOR", "iso-8859-15")
    customers = {p["nummer"]: {"id": "k-" + p["nummer"], "record_url": "https://cloud.example/k/" + p["nummer"],
                               "last_name": p["name"], "first_name": p["vorname"]}
                 for p in (PATIENT_A, PATIENT_B, PATIENT_C, PATIENT_D)}
    doc = {
        "user_code": USER_CODE,
        "company": COMPANY,
        "device": {"id": 7, "name": "Empfang"},
        "customers": customers,
        "jobs": [
            {"job_id": JOB_A, "payload": {"type": "exam_order", "device_id": "@EKG Raum 2", "untersuchungsart": "EKG",
                                          "patient": PATIENT_A}},
            {"job_id": JOB_B, "payload": {"type": "exam_order", "device_id": "@Spirometer", "untersuchungsart": "LUFU",
                                          "patient": PATIENT_B}},
            {"job_id": JOB_LAB, "payload": {"type": "gdt_file", "patient": PATIENT_C, "file": {
                "filename": "LABOR.GDT", "charset": "iso-8859-15", "satzart": "6302",
                "content_base64": harness.b64(lab), "byte_size": len(lab)}}},
            {"job_id": JOB_LATE, "payload": {"type": "exam_order", "device_id": "@EKG Raum 2",
                                             "untersuchungsart": "EKG", "patient": PATIENT_D}},
        ],
    }
    if update:
        doc["update"] = update
    return doc


UPDATE_VERSION = "1.0.1"
# The version record tells the installer which version the package is (a program file carries it
# in its read-only data); a package of another version than the one offered is refused.
PACKAGE = (b"#!/bin/sh\n# velmor-daveziz " + UPDATE_VERSION.encode() + b" (end-to-end package)\n"
           b"# velmor-daveziz-program-version=" + UPDATE_VERSION.encode() + b"\n")


def signed_update(sandbox, signer, base_url):
    """The package of the next version, signed with a key made for this run, and the update server's
    answers for it: the manifest and the package."""
    directory = os.path.join(sandbox.root, "update")
    os.makedirs(directory)
    package = os.path.join(directory, "package.bin")
    with open(package, "wb") as f:
        f.write(PACKAGE)
    subprocess.run([signer, package, directory], check=True)
    with open(os.path.join(directory, "package.minisig"), "rb") as f:
        signature = harness.b64(f.read())
    with open(os.path.join(directory, "update_key")) as f:
        key = f.read().strip()
    platform_key = "linux-" + platform.machine()
    section = {
        "path": f"/daveziz/pointer-stable-{platform_key}/current/latest.json",
        "manifest": {"version": UPDATE_VERSION, "notes": "Fehlerbehebungen", "pub_date": "2026-12-19T08:00:00Z",
                     "platforms": {platform_key: {"url": base_url + "/packages/velmor-daveziz-" + UPDATE_VERSION,
                                                  "signature": signature}}},
        "package_path": "/packages/velmor-daveziz-" + UPDATE_VERSION,
        "package_file": package,
    }
    return section, key, os.path.join(directory, "installed-program")


class Run:
    def __init__(self, args):
        self.args = args
        self.sandbox = harness.Sandbox(args.artefacts)
        self.browser = None
        self.problems = []

    def shot(self, label):
        path = self.sandbox.screenshot(label)
        print(f"  screenshot {os.path.basename(path)}", flush=True)

    def start_program(self, label, program=None, **extra_env):
        env = self.sandbox.env(VELMOR_BASE_URL=self.cloud.base_url, VELMOR_LOG="info", **extra_env)
        self.browser = harness.Browser(self.sandbox, program or self.args.program, env, label)
        self.program_env = env
        # The front end is up once its navigation or the pairing page is there.
        wait_until("the front end", lambda: "Velmor" in self.browser.text() or "Übersicht" in self.browser.text())

    def step(self, text):
        print(f"== {text}", flush=True)

    def add_device(self, name, device, charset, device_id, share=COMPANY["name"]):
        b = self.browser
        b.go("/devices")
        b.press("+ Neues Gerät")
        # The kind is asked only while more than one kind of device is offered.
        wait_until("the device dialog", lambda: b.script(
            "return !!document.querySelector('#device-name') || !!document.querySelector('.choice-buttons')"))
        if b.script("return !!document.querySelector('.choice-buttons')"):
            b.click(b.find_xpath("//div[@class='choice-buttons']/button[normalize-space(.)='GDT']"))
        b.type_into("#device-name", name)
        fields = wait_until("the device form", lambda: b.script(
            "return [...document.querySelectorAll('.modal input[id], .modal select[id], [role=dialog] input[id],"
            " [role=dialog] select[id]')].map(e => e.id)"))
        def field(key):
            for fid in fields:
                if fid.endswith("-" + key):
                    return fid
            raise Failure(f"no field {key} in the device form ({fields})")
        b.type_into(f'[id="{field("export_dir")}"]', device.export_dir)
        b.type_into(f'[id="{field("import_dir")}"]', device.import_dir)
        b.type_into(f'[id="{field("gdt_id_geraet")}"]', device_id)
        option = f"//select[@id={harness.xpath_literal(field('charset'))}]/option[@value='{charset}']"
        b.click(wait_until(f"the character set {charset}", lambda: b.find_xpath(option)))
        # Shared with one account: the one whose jobs the device is to take.
        box = f"//*[@data-testid='shares']//label[contains(., {harness.xpath_literal(share)})]/input[@type='checkbox']"
        if b.script("return document.querySelector('[data-testid=shares]') !== null"):
            element = wait_until(f"the share for {share}", lambda: b.find_xpath(box))
            if not b.call("GET", f"/element/{element}/selected"):
                b.click(element)
        self.shot("device-" + name.replace(" ", "-").lower())
        b.press("Speichern")
        wait_until(f"the device {name} in the list",
                   lambda: name in b.text() and "Neues Gerät" not in b.script(
                       "return [...document.querySelectorAll('.modal, [role=dialog]')].map(e => e.innerText).join()"))

    def run(self):
        args = self.args
        self.step("fake cloud, keyring and devices")
        self.sandbox.start_keyring()
        self.tray = harness.TrayHost(self.sandbox, args.tray_host)
        port = harness.free_port()
        update, self.update_key, self.install_target = signed_update(self.sandbox, args.signer,
                                                                     f"http://127.0.0.1:{port}")
        self.cloud = harness.Cloud(self.sandbox, args.fake_cloud, practice(update), port=port)
        ekg = harness.Device(self.sandbox, "ekg", "cp437", attachment=True)
        spiro = harness.Device(self.sandbox, "spiro", "iso-8859-15")
        hold = os.path.join(self.sandbox.root, "hold-ekg")
        open(hold, "w").close()
        ekg.start(hold=hold)
        spiro.start()

        self.step("first start, pairing through the front end")
        self.start_program("first")
        b = self.browser
        self.shot("start")
        code = wait_until("the user code", lambda: USER_CODE in b.text())
        assert code
        self.shot("pairing-code")
        self.cloud.approve()
        b.go("/accounts")
        b.wait_text(COMPANY["name"])
        self.shot("paired")

        self.step("devices saved in the Devices page")
        self.add_device("EKG Raum 2", ekg, "cp437", "EKGRAUM2")
        self.add_device("Spirometer", spiro, "iso8859-15", "SPIRO001")
        self.shot("devices")

        self.step("lab requests go to the spirometer")
        b.go("/settings/lab")
        wait_until("the lab target", lambda: b.find("select[id^=lab-target]"))
        b.click(b.find_xpath("//select[starts-with(@id,'lab-target')]/option[normalize-space(.)='Spirometer']"))
        wait_until("the lab target stored", lambda: b.script(
            "return document.querySelector('select[id^=lab-target]').selectedOptions[0].innerText") == "Spirometer")
        self.shot("lab-target")

        self.step("jobs released by the cloud; the EKG holds its answers")
        wait_until("the cloud to know both devices", lambda: harness.http_json(
            "POST", self.cloud.base_url + "/control/release", {})[0] == 200, step=1.0)
        # The spirometer answers its own order and the lab request; the EKG's requests wait.
        wait_until("the spirometer's two results uploaded", lambda: len(spiro.answers()) == 2 and
                   len(self.cloud.state()["uploads"]) == 2)
        wait_until("the EKG's first request written", lambda: os.listdir(ekg.export_dir))
        self.shot("jobs-running")

        self.step("SIGKILL while the EKG's jobs are open, then a second start")
        pid = b.pid
        os.kill(pid, signal.SIGKILL)
        b.end()
        wait_until("the killed program gone", lambda: not harness.running(pid))
        os.unlink(hold)
        self.start_program("second")
        b = self.browser
        wait_until("every result uploaded", lambda: self.uploaded_jobs() >= {JOB_A, JOB_B, JOB_LATE, None})
        # A ready-made GDT file expects no result: its job ends processed once the file is written.
        wait_until("every job's last status reported", lambda: self.final_statuses() == {
            JOB_A: "uploaded", JOB_B: "uploaded", JOB_LAB: "result_processed", JOB_LATE: "uploaded"})
        self.check_uploads(ekg, spiro)

        self.step("Jobs and Results pages")
        self.check_page("/jobs", "jobs-page", ("Müller", "Weiß", "Öztürk", "Schäfer"))
        self.check_page("/results", "results-page", ("Müller", "Weiß", "Öztürk", "Schäfer"))

        self.step("diagnostics bundle exported through the save dialog")
        self.export_bundle()

        self.step("quit from the tray")
        self.quit_from_tray()
        self.check_uploads(ekg, spiro)

        self.step("a staged update installed through restart_app")
        self.update()
        if self.problems:
            raise Failure("; ".join(self.problems))

    def check_page(self, route, label, texts):
        """A page that does not show what it must is noted, and the run goes on with the rest."""
        b = self.browser
        b.go(route)
        unavailable = "Diese Funktion ist noch nicht verfügbar"
        try:
            shown = wait_until(f"{route} to show {texts}", lambda: (
                lambda page: unavailable if unavailable in page else all(t in page for t in texts))(b.text()))
            if shown == unavailable:
                self.problems.append(f"{route}: the page says {unavailable!r}")
        except Failure as e:
            self.problems.append(f"{route}: {e}")
        self.shot(label)

    def export_bundle(self):
        b = self.browser
        target = os.path.join(self.sandbox.root, "Diagnose für den Support.zip")
        b.go("/settings/diagnostics")
        b.press("Exportieren")
        # The save dialog is the desktop's own (GTK): its name field has the focus; the path is typed
        # as a user would, and Return saves.
        window = wait_until("the save dialog", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "Speichern unter"], capture_output=True, text=True,
            env=self.program_env).stdout.split())[0]
        for command in (["windowfocus", "--sync", window], ["mousemove", "--window", window, "40", "40"],
                        ["key", "--clearmodifiers", "ctrl+a"], ["type", "--delay", "20", target]):
            subprocess.run(["xdotool"] + command, env=self.program_env, check=True, timeout=60)
        self.shot("save-dialog")
        subprocess.run(["xdotool", "key", "Return"], env=self.program_env, check=True, timeout=60)
        b.wait_text("Gespeichert unter")
        with zipfile.ZipFile(target) as bundle:
            names = bundle.namelist()
        if not names:
            raise Failure("the diagnostics bundle is empty")
        text = "".join(zipfile.ZipFile(target).read(n).decode("utf-8", "replace") for n in names)
        for secret in ("access-", "refresh-", "Müller", "Jürgen"):
            if secret in text:
                raise Failure(f"the diagnostics bundle holds {secret!r}")
        self.shot("bundle-exported")
        print(f"  bundle with {len(names)} files: {', '.join(names)}", flush=True)

    def quit_from_tray(self):
        pid = self.browser.pid
        self.tray.click("Beenden")
        wait_until("the program to end", lambda: not harness.running(pid))
        self.browser.end()
        self.browser = None

    def update(self):
        staged = os.path.join(self.sandbox.data_dir, "updates", "staged.json")
        self.start_program("update", self.args.update_program, VELMOR_E2E_UPDATE_ENDPOINT=self.cloud.base_url,
                           VELMOR_E2E_UPDATE_KEY=self.update_key, VELMOR_E2E_INSTALL_TARGET=self.install_target)
        b = self.browser
        # The start's first update check finds the offer and, with automatic updates on, stages it.
        wait_until("the update staged", lambda: os.path.exists(staged))
        # The front end asks for the update status once a minute; a reload asks at once.
        b.call("POST", "/refresh", {})
        b.go("/settings/general")
        b.wait_text("Jetzt neu starten")
        self.shot("update-ready")
        try:
            b.press("Jetzt neu starten")
        except Failure:
            # Without an open job the restart begins at once and may take the page away before the
            # click is answered; whether it began is what the waits below decide.
            pass
        # With a job still open the front end asks first.
        wait_until("the restart", lambda: self.restart_begun(staged, b))
        # The restart installs the staged package, removes it and starts once more.
        wait_until("the package installed", lambda: os.path.exists(self.install_target) and
                   open(self.install_target, "rb").read() == PACKAGE)
        wait_until("the staged update removed", lambda: not os.path.exists(os.path.dirname(staged)))
        # The installing start removes the staged files before it restarts, so the start after it
        # registers its tray icon later than this.
        registered = len(self.tray.items())
        state = self.cloud.state()
        if state["package_requests"] != 1 or state["manifest_requests"] < 2:
            raise Failure(f"update server saw {state['manifest_requests']} manifest and "
                          f"{state['package_requests']} package requests")
        mode = os.stat(self.install_target).st_mode & 0o777
        if mode & 0o111 == 0:
            raise Failure(f"the installed program is not executable ({oct(mode)})")
        log = open(self.sandbox.log_path("webdriver-update.log"), errors="replace").read()
        wait_until("the start after the installation", lambda: len(self.tray.items()) > registered and
                   self.tray.item("Beenden"))
        self.quit_from_tray()
        if "panic" in log.lower():
            raise Failure("the program panicked during the update")

    def restart_begun(self, staged, b):
        """Confirms the front end's question when it asks; true once the program is restarting."""
        try:
            if "Ein Auftrag ist noch offen" in b.text():
                b.click(b.find_xpath("//div[contains(@class,'modal')]//button[normalize-space(.)='Jetzt neu starten']"))
        except Failure:
            return True  # the page went away with the old process
        return False

    def uploaded_jobs(self):
        return {(u.get("meta") or {}).get("job_id") for u in self.cloud.state()["uploads"]}

    def final_statuses(self):
        return {job: reports[-1] for job, reports in self.cloud.state()["statuses"].items()}

    def check_uploads(self, ekg, spiro):
        state = self.cloud.state()
        uploads = state["uploads"]
        per_result = self.cloud.uploads_by_result()
        twice = {rid: n for rid, n in per_result.items() if n != 1}
        if twice:
            raise Failure(f"results uploaded more than once: {twice}")
        # The lab's answer to the ready-made file is tied to no job: the account that sends lab
        # requests to the spirometer takes it.
        by_job = {u["meta"]["job_id"]: u for u in uploads}
        if set(by_job) != {JOB_A, JOB_B, JOB_LATE, None} or len(by_job) != len(uploads):
            raise Failure(f"a job has more than one result: {[u['meta']['job_id'] for u in uploads]}")
        answered = len(ekg.answers()) + len(spiro.answers())
        if answered != len(uploads):
            raise Failure(f"{answered} results written by the devices, {len(uploads)} uploaded")
        for job in (JOB_A, JOB_LATE):
            files = [p["filename"] for p in by_job[job]["parts"]]
            if len(files) != 1 or not files[0].endswith(".pdf"):
                raise Failure(f"the EKG result of {job} came without its attachment: {by_job[job]['parts']}")
        for job in (JOB_B, None):
            if by_job[job]["parts"]:
                raise Failure(f"the spirometer's result of {job} has parts: {by_job[job]['parts']}")
        text = str([u["meta"] for u in uploads])
        for expected in ("Übergang unauffällig", "k-4711", "k-4712", "k-4713", "k-4714"):
            if expected not in text:
                raise Failure(f"{expected!r} missing from the uploads' meta: {text}")
        for job, reports in state["statuses"].items():
            if reports.count("uploaded") != (0 if job == JOB_LAB else 1):
                raise Failure(f"job {job} reported {reports}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--fake-cloud", required=True)
    p.add_argument("--update-program", required=True)
    p.add_argument("--signer", required=True)
    p.add_argument("--tray-host", required=True)
    p.add_argument("--without-front-end", action="store_true",
                   help="the program embeds the placeholder page (the front end was not built)")
    p.add_argument("--artefacts", required=True)
    p.add_argument("--keep", action="store_true", help="keep the sandbox for a look")
    args = p.parse_args()
    if args.without_front_end:
        print("skipped: the program embeds the placeholder page; build apps/desktop/ui first "
              "(npm ci && npm run build, as scripts/test.sh does) and configure again")
        return 77
    for tool in ("WebKitWebDriver", "gnome-keyring-daemon", "gdbus", "import", "xdotool"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed (scripts/install-deps.sh)")
            return 77
    if not os.environ.get("DISPLAY"):
        print("skipped: no display server (run under xvfb-run)")
        return 77
    print(f"artefacts: {os.path.abspath(args.artefacts)}", flush=True)

    def stopped(signum, frame):
        raise Failure(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, stopped)
    run = Run(args)
    started = time.monotonic()
    try:
        run.run()
    except (Failure, AssertionError) as e:
        try:
            run.shot("failure")
            if run.browser:
                with open(os.path.join(args.artefacts, "failure-page.txt"), "w") as f:
                    f.write(run.browser.text())
        except Exception:
            pass
        print(f"FAILED: {e}", flush=True)
        if run.browser:
            alive = os.path.exists(f"/proc/{run.browser.pid}")
            print(f"  the program (pid {run.browser.pid}) is {'running' if alive else 'gone'}", flush=True)
        for p in run.sandbox.processes:
            if p.poll() is not None:
                print(f"  ended early: {p.args[0]} with {p.returncode}", flush=True)
        run.sandbox.close(keep=args.keep)
        return 1
    run.sandbox.close(keep=args.keep)
    print(f"passed in {time.monotonic() - started:.0f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
