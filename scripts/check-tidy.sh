#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy's checks) over the program's C++ sources that the given build
# compiles (not the tests, nor the benchmarks), in parallel; fails on any finding. The build's compile database is g++'s: clang-tidy reads a copy without the
# flags clang does not know (-fcoroutines, g++-only warning switches) and without -Werror, so that
# only the checks speak and not clang's own warnings, which g++'s -Werror build already covers.
# Then scripts/check-path-text.sh refuses a narrow text made into a path, over the same sources.
# Usage: scripts/check-tidy.sh [build dir, default build/ci] [file regex]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
only=${2:-}
tidy=clang-tidy-16
command -v "$tidy" >/dev/null 2>&1 || { echo "$tidy is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
[[ -f "$build/compile_commands.json" ]] || { echo "no $build/compile_commands.json: configure and build first" >&2; exit 1; }

db="$build/tidy"
mkdir -p "$db"
# The sources only: files generated into the build tree (embedded assets, test data) are not ours.
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$(pwd)" "$only" <<'EOF'
import json, re, shlex, sys
src, dst, root, only = sys.argv[1:]
dropped = ("-fcoroutines", "-Werror", "-Wall", "-Wextra", "-Wpedantic")
out = []
for entry in json.load(open(src)):
    path = entry["file"]
    if not path.startswith(root + "/") or path.startswith(root + "/build/"): continue
    if not path.endswith(".cpp"): continue  # C files (a test's FUSE helper) are not C++
    # The program's own code only: test suites and benchmarks copy and ignore results on purpose, and
    # parsing their GoogleTest-heavy files would double the time.
    rel = path[len(root) + 1:]
    if rel.startswith(("tests/", "bench/")) or "/tests/" in rel: continue
    if only and not re.search(only, path): continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    entry.pop("command", None)
    args = [a for a in args if a not in dropped and not a.startswith("-Wno-")]
    # -w after the compiler's name: clang's own warnings off, the checks stay.
    entry["arguments"] = args[:1] + ["-w"] + args[1:]
    out.append(entry)
json.dump(out, open(dst, "w"), indent=1)
print(f"clang-tidy: {len(out)} files", file=sys.stderr)
EOF

jobs=${TIDY_JOBS:-$(nproc)}
log="$db/findings.txt"
start=$(date +%s)
status=0
python3 -c 'import json, sys; print("\0".join(e["file"] for e in json.load(open(sys.argv[1]))), end="")' \
  "$db/compile_commands.json" |
  xargs -0 -n 1 -P "$jobs" "$tidy" -p "$db" --quiet --warnings-as-errors='*' >"$log" 2>"$db/stderr.txt" || status=$?
# clang-tidy writes its count of suppressed warnings to stderr; the findings go to stdout.
if [[ "$status" -ne 0 ]]; then
  cat "$log"
  grep -v -e 'warnings generated' -e 'warnings treated as errors' -e '^Suppressed' -e 'Use -header-filter' \
    -e 'Use -system-headers' -e 'NOLINT' "$db/stderr.txt" >&2 || true
  echo "clang-tidy: findings (above), $(( $(date +%s) - start )) s" >&2
  exit 1
fi
echo "clang-tidy: no findings, $(( $(date +%s) - start )) s"
bash scripts/check-path-text.sh "$build" "$only"
