#!/usr/bin/env python3
"""The About page's library list names every shared library the program file needs.

Reads the program's NEEDED entries (readelf) and the `sonames` of the native library table of the
front end's build (apps/desktop/ui/build/nativeLibraries.ts); every needed library must be an
entry's. When the embedded front end was built, its generated library list must hold those entries.

    program_links_test.py <program> <nativeLibraries.ts> [<dist directory>]
"""
import pathlib
import re
import subprocess
import sys


def needed(program):
    out = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def entries(table_text):
    """(name, sonames) of each entry of the table that names its shared objects."""
    found = []
    for block in re.split(r"\n  \{\n", table_text):
        name = re.search(r"name: '([^']+)'", block)
        sonames = re.search(r"sonames: \[([^\]]*)\]", block)
        if name and sonames:
            found.append((name.group(1), re.findall(r"'([^']+)'", sonames.group(1))))
    return found


def main():
    program, table = sys.argv[1], pathlib.Path(sys.argv[2])
    dist = pathlib.Path(sys.argv[3]) if len(sys.argv) > 3 else None
    table_entries = entries(table.read_text(encoding="utf-8"))
    failures = []
    used = set()
    for soname in needed(program):
        owner = [name for name, sonames in table_entries if any(soname.startswith(s) for s in sonames)]
        if not owner:
            failures.append(f"{soname}: no entry of {table.name} names it")
        used.update(owner)
    module = None
    if dist is not None and (dist / "index.html").exists():
        module = next((dist / "assets").glob("_virtual_libraries-*.js"), None)
        if module is None:
            failures.append(f"{dist}: no generated library list")
    if module is not None:
        text = module.read_text(encoding="utf-8")
        for name in sorted(used):
            # The minifier writes the texts as template literals.
            if f"name:`{name}`" not in text and f'"name":"{name}"' not in text:
                failures.append(f"{name}: missing from the generated library list {module.name}")
    for f in failures:
        print(f)
    if not failures:
        print(f"{len(needed(program))} needed libraries, all listed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
