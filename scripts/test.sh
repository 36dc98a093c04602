#!/usr/bin/env bash
# Builds and runs every test suite: the layout and lint first; then the Windows build with its tests
# under Wine in the background, beside the Linux builds in turn (the warnings-as-errors build with
# clang-tidy, the sanitizer build, the fuzz targets) and the web front end.
# Installs what is missing first, so it works on a fresh Debian 12 machine as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Each step says when it began, in seconds since the start, and how much processor time the run had
# used by then (user and system, of every finished child), so that a run shows where its time went.
times_file=$(mktemp)
windows_pid=
windows_log=build/windows-lane.log
cleanup() {
  rm -f "$times_file"
  # A run that stopped early takes the Windows lane with it, and the Wine server of its prefix.
  if [[ -n "$windows_pid" ]] && kill -0 "$windows_pid" 2>/dev/null; then
    kill -- "-$windows_pid" 2>/dev/null || true
    WINEPREFIX=$(pwd)/build/windows/wineprefix /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  fi
}
trap cleanup EXIT
step() {
  times >"$times_file"  # in this shell: a command substitution would count a subshell's own
  echo "== $1 (at $SECONDS s, processor $(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%d", t }' "$times_file") s)"
}

# The program embeds the web front end, which its build builds (npm ci once, when the packages are
# missing or stale; then the front end's own build in each tree): it needs npm.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Layout (clang-format, Prettier) and lint (ESLint here; clang-tidy once the ci tree is built).
# scripts/format.sh lays a change out. This also installs the front end's packages, once, before
# anything else may build the front end.
step "layout and front-end lint"
bash scripts/check-format.sh

# The Windows lane: a quick check of the portable headers, then the Windows build of the core and
# the desktop layers with their tests under Wine. Much of it waits (the libraries' sources download
# and their configure scripts run one at a time; Wine starts each test program), so beside the
# Linux lane it costs little more than the processor time it needs. In a process group of its own,
# so that a run that stops early can end it; its output is shown when it is over.
mkdir -p build
step "Windows lane started (its output: $windows_log, shown when it ends)"
setsid bash -c '
  set -euo pipefail
  bash scripts/check-windows.sh
  bash scripts/test-windows.sh
  # A clean clone on CI keeps the cross-built libraries (small) but not the Windows tree.
  if [[ -n "${CI:-}" ]]; then rm -rf build/windows; fi
' >"$windows_log" 2>&1 &
windows_pid=$!

jobs=$(nproc)
for preset in ci sanitize; do
  step "$preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "$preset tests"
  status=0
  ctest --preset "$preset" -j "$jobs" || status=$?
  # The end-to-end test's screenshots and logs outlive the tree.
  if [[ -d "build/$preset/tests/e2e/artefacts" ]]; then
    rm -rf build/e2e-artefacts
    cp -r "build/$preset/tests/e2e/artefacts" build/e2e-artefacts
    echo "end-to-end screenshots and logs: $(pwd)/build/e2e-artefacts"
  fi
  [[ "$status" -eq 0 ]] || exit "$status"
  if [[ "$preset" == ci ]]; then
    step "clang-tidy"
    bash scripts/check-tidy.sh build/ci
  fi
  # A clean clone on CI builds both trees on one disk; the first is not needed once it has passed.
  if [[ -n "${CI:-}" ]]; then rm -rf "build/$preset"; fi
done
# The parsers that read outside input, each under its fuzz target for a few seconds (a clang tree
# of its own; scripts/fuzz.sh says more).
step "fuzz targets"
bash scripts/fuzz.sh 5
if [[ -n "${CI:-}" ]]; then rm -rf build/fuzz; fi
step "web front end"
bash scripts/test-ui.sh

step "waiting for the Windows lane"
status=0
wait "$windows_pid" || status=$?
windows_pid=
echo "---- Windows lane ($windows_log) ----"
cat "$windows_log"
echo "---- end of the Windows lane ----"
[[ "$status" -eq 0 ]] || { echo "the Windows lane failed (exit $status)" >&2; exit "$status"; }
step "all tests passed"
