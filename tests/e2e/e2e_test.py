"""The whole road of a practice's jobs in the real program, end to end.

The real program velmor-daveziz runs on the virtual display of the caller (xvfb-run) and the
caller's private session bus (dbus-run-session), with a real gnome-keyring as its credential store,
against the standalone fake cloud in practice mode and two simulated GDT devices (one cp437 with an
attachment on each result, one ISO-8859-15). WebKitWebDriver drives the program's own window:
pairing with the user code shown, the devices saved in the Devices page, the lab-request target;
then the cloud releases an exam order for each device and a ready-made GDT file, the devices answer,
and every result must arrive once with its attachments and every job end "uploaded". The program is
killed (SIGKILL) while a job is open and started again: nothing is lost, nothing uploaded twice.
The Jobs and Results pages show the jobs, and the program ends through the tray's "Beenden".

    e2e_test.py --program PATH --fake-cloud PATH --artefacts DIR

Screenshots and logs go to the artefacts directory, which is printed. Exit 0 when every check
held, 1 with the reason otherwise, 77 (skipped) when a tool it needs is missing.
"""

import argparse
import os
import shutil
import signal
import sys
import time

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


def practice():
    lab = harness.request_file(PATIENT_C, "LABOR", "iso-8859-15", "iso-8859-15")
    customers = {p["nummer"]: {"id": "k-" + p["nummer"], "record_url": "https://cloud.example/k/" + p["nummer"],
                               "last_name": p["name"], "first_name": p["vorname"]}
                 for p in (PATIENT_A, PATIENT_B, PATIENT_C, PATIENT_D)}
    return {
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


class Run:
    def __init__(self, args):
        self.args = args
        self.sandbox = harness.Sandbox(args.artefacts)
        self.browser = None

    def shot(self, label):
        path = self.sandbox.screenshot(label)
        print(f"  screenshot {os.path.basename(path)}", flush=True)

    def start_program(self, label):
        env = self.sandbox.env(VELMOR_BASE_URL=self.cloud.base_url, VELMOR_LOG="info")
        self.browser = harness.Browser(self.sandbox, self.args.program, env, label)
        self.program_env = env
        # The front end is up once its navigation or the pairing page is there.
        wait_until("the front end", lambda: "Velmor" in self.browser.text() or "Übersicht" in self.browser.text())

    def step(self, text):
        print(f"== {text}", flush=True)

    def add_device(self, name, device, charset, device_id):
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
        by_key = {f.rsplit("-", 1)[-1] if "-" in f else f: f for f in fields}

        def field(key):
            for fid in fields:
                if fid.endswith("-" + key):
                    return fid
            raise Failure(f"no field {key} in the device form ({fields})")
        del by_key
        b.type_into(f'[id="{field("export_dir")}"]', device.export_dir)
        b.type_into(f'[id="{field("import_dir")}"]', device.import_dir)
        b.type_into(f'[id="{field("gdt_id_geraet")}"]', device_id)
        option = f"//select[@id={harness.xpath_literal(field('charset'))}]/option[@value='{charset}']"
        b.click(wait_until(f"the character set {charset}", lambda: b.find_xpath(option)))
        share = b.script("return [...document.querySelectorAll('[data-testid=shares] input[type=checkbox]')]"
                         ".filter(e => !e.checked).length")
        if share:
            b.click(b.find("[data-testid=shares] input[type=checkbox]"))
        self.shot("device-" + name.replace(" ", "-").lower())
        b.press("Speichern")
        wait_until(f"the device {name} in the list",
                   lambda: name in b.text() and "Neues Gerät" not in b.script(
                       "return [...document.querySelectorAll('.modal, [role=dialog]')].map(e => e.innerText).join()"))

    def run(self):
        args = self.args
        self.step("fake cloud, keyring and devices")
        self.sandbox.start_keyring()
        self.cloud = harness.Cloud(self.sandbox, args.fake_cloud, practice())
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
        select = wait_until("the lab target", lambda: b.find("select[id^=lab-target]"))
        b.click(b.find_xpath("//select[starts-with(@id,'lab-target')]/option[normalize-space(.)='Spirometer']"))
        del select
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
        wait_until("the killed program gone", lambda: not os.path.exists(f"/proc/{pid}") or
                   open(f"/proc/{pid}/stat").read().split()[2] == "Z")
        os.unlink(hold)
        self.start_program("second")
        b = self.browser
        wait_until("every result uploaded", lambda: self.uploaded_jobs() >= {JOB_A, JOB_B, JOB_LATE, None})
        # A ready-made GDT file expects no result: its job ends processed once the file is written.
        wait_until("every job's last status reported", lambda: self.final_statuses() == {
            JOB_A: "uploaded", JOB_B: "uploaded", JOB_LAB: "result_processed", JOB_LATE: "uploaded"})
        self.check_uploads(ekg, spiro)

        self.step("Jobs and Results pages")
        b.go("/jobs")
        b.wait_text("Müller")
        for name in ("Weiß", "Öztürk", "Schäfer"):
            b.wait_text(name)
        self.shot("jobs-page")
        b.go("/results")
        b.wait_text("Müller")
        self.shot("results-page")

        self.step("quit from the tray")
        harness.tray_click(self.program_env, "Beenden")
        wait_until("the program to end", lambda: not os.path.exists(f"/proc/{b.pid}") or
                   open(f"/proc/{b.pid}/stat").read().split()[2] == "Z")
        b.end()
        self.check_uploads(ekg, spiro)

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
    p.add_argument("--artefacts", required=True)
    p.add_argument("--keep", action="store_true", help="keep the sandbox for a look")
    args = p.parse_args()
    for tool in ("WebKitWebDriver", "gnome-keyring-daemon", "gdbus", "import"):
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
