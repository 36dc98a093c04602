"""A simulated GDT device: it takes every request file (6302) that appears in its export directory,
deletes it as device software does, and answers with a result file (6310) for the same patient in
its import directory, written in its character set and put in place with one rename, so that the
program never sees half a file. With --attachment each result refers (6305) to a PDF written into
the import directory first. While the --hold file exists, requests wait.

Each answer is one JSON line in the --log file: the request's patient number and exam, the result
file's name and the time (ms since the epoch) the result was complete in the import directory.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import gdt_record, parse_gdt  # noqa: E402


def answer(path, args, number):
    with open(path, "rb") as f:
        data = f.read()
    fields = dict(parse_gdt(data, args.charset))
    os.unlink(path)
    patient = fields.get(3000, "")
    exam = fields.get(8402, "")
    code = "2" if args.charset == "cp437" else "3"
    stem = f"RES{os.getpid() % 1000:03d}{number:04d}"
    result = [(8315, fields.get(8316, "VELMORAT")), (8316, fields.get(8315, "GERAET01")), (9206, code),
              (9218, "02.10"), (3000, patient), (3101, fields.get(3101, "")), (3102, fields.get(3102, "")),
              (3103, fields.get(3103, "")), (8402, exam),
              (8410, "HF"), (8411, "Herzfrequenz"), (8420, "72"), (8421, "1/min"),
              (8410, "BEM"), (8411, "Bemerkung"), (8420, "Sinusrhythmus, Übergang unauffällig")]
    if args.attachment:
        pdf = stem + ".pdf"
        with open(os.path.join(args.import_dir, pdf), "wb") as f:
            f.write(b"%PDF-1.4\n% EKG-Kurve " + patient.encode() + b"\n%%EOF\n")
        result.append((6305, pdf))
    record = gdt_record("6310", result, args.charset)
    staging = os.path.join(os.path.dirname(args.import_dir), "staging-" + stem)
    with open(staging, "wb") as f:
        f.write(record)
        f.flush()
        os.fsync(f.fileno())
    name = stem + ".GDT"
    os.rename(staging, os.path.join(args.import_dir, name))
    done = int(time.time() * 1000)
    with open(args.log, "a") as log:
        log.write(json.dumps({"patient": patient, "exam": exam, "file": name, "complete_ms": done}) + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--export", dest="export_dir", required=True)
    p.add_argument("--import", dest="import_dir", required=True)
    p.add_argument("--charset", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--attachment", action="store_true")
    p.add_argument("--hold", default="")
    p.add_argument("--delay", type=float, default=0.0)
    args = p.parse_args()
    number = 0
    seen = {}
    while True:
        for name in sorted(os.listdir(args.export_dir)):
            path = os.path.join(args.export_dir, name)
            if not os.path.isfile(path) or name.startswith("."):
                continue
            # A request is taken once it stopped changing (the program writes it whole, but a
            # device must not rely on that).
            size = os.path.getsize(path)
            if seen.get(name) != size:
                seen[name] = size
                continue
            if args.hold and os.path.exists(args.hold):
                continue
            if args.delay:
                time.sleep(args.delay)
            number += 1
            answer(path, args, number)
            seen.pop(name, None)
        time.sleep(0.05)


if __name__ == "__main__":
    main()
