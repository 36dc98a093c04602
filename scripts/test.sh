#!/usr/bin/env bash
# Builds and runs every test suite: the Windows build with its tests under Wine, the
# warnings-as-errors build with its tests and clang-tidy, the sanitizer build with its tests, the
# fuzz targets and the web front end, with the layout and lint checks.
# Installs what is missing first (the program's packages and the test toolchain), so it works on a
# fresh Debian 12 machine as root.
#
# The builds run one after the other, each with every core, at a lower priority (nice 10). A tree's
# tests, the lint and the front end's tests run beside the next build, at the normal priority: they
# get the processor first, so that they keep the pace they have alone, and the build takes what they
# leave (while they wait on their children, the disk or their own timers). A step beside says when
# it begins and ends; its output follows once it has ended, and a failure there ends the run at the
# next step.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the program's build needs (npm among it: the program embeds the web front end, which its build
# builds) and the test toolchain.
bash scripts/install-deps.sh test

# Each step says when it began, in seconds since the start, and how much processor time the run had
# used by then (user and system, of every finished child that was waited for: a step beside counts
# once it has ended), so that a run shows where its time went.
times_file=$(mktemp)
logs=$(mktemp -d)
step() {
  times >"$times_file"  # in this shell: a command substitution would count a subshell's own
  echo "== $1 (at $SECONDS s, processor $(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%d", t }' "$times_file") s)"
}

declare -A beside_pid=()
# beside NAME COMMAND...: starts a step beside the builds, its output into its own log.
beside() {
  local name=$1
  shift
  echo "== $name: begins beside the builds (at $SECONDS s)"
  "$@" >"$logs/$name.log" 2>&1 &
  beside_pid[$name]=$!
}
# collect NAME: waits for a step beside, shows its output, and ends the run if it failed (nothing
# when it was collected already).
collect() {
  local name=$1 status=0
  [[ -v "beside_pid[$name]" ]] || return 0
  wait "${beside_pid[$name]}" || status=$?
  unset "beside_pid[$name]"
  echo "== $name: ended (at $SECONDS s, exit $status)"
  cat "$logs/$name.log"
  if [[ "$status" -ne 0 ]]; then
    echo "$name failed" >&2
    exit "$status"
  fi
}
# The steps beside that have ended by now (a finished child stays until it is waited for, so ask
# the shell which jobs still run).
collect_ended() {
  local name running
  running=" $(jobs -rp | tr '\n' ' ') "
  for name in "${!beside_pid[@]}"; do
    [[ "$running" == *" ${beside_pid[$name]} "* ]] || collect "$name"
  done
}
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# A run that ends early leaves nothing of its own running, nor the Wine server of the tests' prefix.
finish() {
  local pid
  for pid in "${beside_pid[@]}"; do kill_tree "$pid"; done
  if [[ -v "beside_pid[Windows tests (under Wine)]" ]]; then
    bash scripts/test-windows.sh stop-wine
  fi
  rm -rf "$logs" "$times_file"
}
trap finish EXIT

build() { nice -n 10 "$@"; }
jobs=$(nproc)
tree_build() {
  cmake --preset "$1" >/dev/null
  build cmake --build --preset "$1" -j "$jobs"
}

# A tree's test suites; the end-to-end test's screenshots and logs outlive the tree. A clean clone on
# CI builds every tree on one disk, so each tree is removed there once its tests have passed.
tree_tests() {
  local preset=$1 status=0
  ctest --preset "$preset" -j "$jobs" || status=$?
  if [[ -d "build/$preset/tests/e2e/artefacts" ]]; then
    rm -rf build/e2e-artefacts
    cp -r "build/$preset/tests/e2e/artefacts" build/e2e-artefacts
    echo "end-to-end screenshots and logs: $(pwd)/build/e2e-artefacts"
  fi
  return "$status"
}
windows_tests() {
  local status=0
  bash scripts/test-windows.sh tests || status=$?
  if [[ "$status" -eq 0 && -n "${CI:-}" ]]; then rm -rf build/windows; fi
  return "$status"
}

# The front end's packages first, once: the lint, the front end's tests and every tree's build read
# them, side by side.
step "front-end packages"
bash scripts/ui-packages.sh

# The Windows libraries are built from Debian's source packages (their configure scripts run on one
# core each), beside the first builds.
beside "Windows libraries" build bash scripts/test-windows.sh libraries
# Layout (clang-format, Prettier) and lint (ESLint here; clang-tidy once the ci tree is built).
# scripts/format.sh lays a change out.
beside "layout and front-end lint" bash scripts/check-format.sh

# The core stays ready for a Windows build: each portable header compiles for Windows on its own.
step "Windows check of the portable core"
build bash scripts/check-windows.sh

step "ci build"
tree_build ci
collect_ended
beside "ci tests" tree_tests ci

step "Windows build (waits for its libraries)"
collect "Windows libraries"
build bash scripts/test-windows.sh build
collect_ended
beside "Windows tests (under Wine)" windows_tests

step "clang-tidy"
build bash scripts/check-tidy.sh build/ci
collect "layout and front-end lint"
collect "ci tests"
if [[ -n "${CI:-}" ]]; then rm -rf build/ci; fi

beside "web front end" bash scripts/test-ui.sh
step "sanitize build"
tree_build sanitize
collect_ended
beside "sanitize tests" tree_tests sanitize

# The parsers that read outside input, each under its fuzz target for a few seconds (a clang tree
# of its own; scripts/fuzz.sh says more).
step "fuzz build"
build bash scripts/fuzz.sh build
collect "Windows tests (under Wine)"
collect "sanitize tests"
if [[ -n "${CI:-}" ]]; then rm -rf build/sanitize; fi
step "fuzz targets"
bash scripts/fuzz.sh 5
if [[ -n "${CI:-}" ]]; then rm -rf build/fuzz; fi
collect "web front end"
step "all tests passed"
