#!/usr/bin/env bash
# The Windows build of the core, the desktop layers and their tests: cross-builds the libraries
# (scripts/windows-deps.sh, kept between runs), builds gdt, proxy-core, the desktop program's layers
# but its window, and their test programs with mingw-w64 (the windows preset), and runs every test
# program under Wine with the build tree's own Wine prefix, whose user profile is a German
# practice's, "C:\users\Müller Praxis" (scripts/wine-run.sh). (Wine's own processes, started with the
# first test programs, hold those programs' output open until the run's last program ends, so
# ctest reports them finished only then.)
#
# Test programs not built for Windows yet ("build:") or not yet passing under Wine ("run:") are
# named in scripts/windows-pending.txt, each with its reason; the latter are built but left out of
# this run. Each step's time is printed.
#
# Usage: scripts/test-windows.sh [libraries | build | tests] (default: all three, in that order;
# scripts/test.sh runs them apart, beside its other steps), or `stop-wine`: ends the Wine server of
# the tests' prefix (a run cut short leaves it behind).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
part=${1:-all}
case "$part" in all | libraries | build | tests | stop-wine) ;; *) echo "usage: scripts/test-windows.sh [libraries | build | tests | stop-wine]" >&2; exit 2 ;; esac

stop_wine() { WINEPREFIX=$(pwd)/build/windows/wineprefix /usr/lib/wine/wineserver64 -k 2>/dev/null || true; }
if [[ "$part" == stop-wine ]]; then stop_wine; exit 0; fi

step() { echo "== $1 ($(($SECONDS - step_start)) s)"; step_start=$SECONDS; }
step_start=$SECONDS
if [[ "$part" == all || "$part" == libraries ]]; then
  JOBS=$jobs bash scripts/windows-deps.sh
  step "Windows libraries ready"
fi
if [[ "$part" == all || "$part" == build ]]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  step "Windows build done"
fi
[[ "$part" == all || "$part" == tests ]] || exit 0

pending() { grep -E "^[a-z0-9_]+ +$1:" scripts/windows-pending.txt | awk '{print $1}' | paste -sd"$2"; }
echo "not built for Windows yet (scripts/windows-pending.txt): $(pending build ' ')"
echo "not run under Wine yet (scripts/windows-pending.txt): $(pending run ' ')"
args=(--preset windows -j "$jobs")
if [[ -n "$(pending run '|')" ]]; then args+=(-E "^($(pending run '|'))\$"); fi
status=0
ctest "${args[@]}" || status=$?
# The Wine server of the prefix ends with the tests.
stop_wine
step "Windows tests under Wine done"
exit "$status"
