#!/usr/bin/env bash
# The Windows build of the core, the desktop layers and their tests: cross-builds the libraries
# (scripts/windows-deps.sh, kept between runs), builds gdt, proxy-core, the desktop program's layers
# but its window, and their test programs with mingw-w64 (the windows preset), and runs every test
# program under Wine with the build tree's own Wine prefix. (Wine's own processes, started with the
# first test programs, hold those programs' output open until the run's last program ends, so
# ctest reports them finished only then.)
#
# Test programs not built for Windows yet ("build:") or not yet passing under Wine ("run:") are
# named in scripts/windows-pending.txt, each with its reason; the latter are built but left out of
# this run. Each step's time is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

step() { echo "== $1 ($(($SECONDS - step_start)) s)"; step_start=$SECONDS; }
step_start=$SECONDS
JOBS=$jobs bash scripts/windows-deps.sh
step "Windows libraries ready"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
step "Windows build done"

pending() { grep -E "^[a-z0-9_]+ +$1:" scripts/windows-pending.txt | awk '{print $1}' | paste -sd"$2"; }
echo "not built for Windows yet (scripts/windows-pending.txt): $(pending build ' ')"
echo "not run under Wine yet (scripts/windows-pending.txt): $(pending run ' ')"
args=(--preset windows -j "$jobs")
if [[ -n "$(pending run '|')" ]]; then args+=(-E "^($(pending run '|'))\$"); fi
status=0
ctest "${args[@]}" || status=$?
# The Wine server of the prefix ends with the tests.
WINEPREFIX=$(pwd)/build/windows/wineprefix /usr/lib/wine/wineserver64 -k 2>/dev/null || true
step "Windows tests under Wine done"
exit "$status"
