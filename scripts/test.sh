#!/usr/bin/env bash
# Builds and runs every test suite: first the warnings-as-errors build, then the sanitizer build.
# Installs what is missing first, so it works on a fresh Debian 12 machine as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Each step says when it began, in seconds since the start, and how much processor time the run had
# used by then (user and system, of every finished child), so that a run shows where its time went.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
step() {
  times >"$times_file"  # in this shell: a command substitution would count a subshell's own
  echo "== $1 (at $SECONDS s, processor $(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%d", t }' "$times_file") s)"
}

# The core stays ready for a Windows build: a quick check of the portable headers before the long
# builds, then the Windows build of the core with its tests under Wine.
step "Windows check of the portable core"
bash scripts/check-windows.sh
step "Windows build and tests (under Wine)"
bash scripts/test-windows.sh
# A clean clone on CI keeps the cross-built libraries (small) but not the Windows tree.
if [[ -n "${CI:-}" ]]; then rm -rf build/windows; fi

# The program embeds the web front end, which its build builds (npm ci once, when the packages are
# missing or stale; then the front end's own build in each tree): it needs npm.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Layout (clang-format, Prettier) and lint (ESLint here; clang-tidy once the ci tree is built).
# scripts/format.sh lays a change out.
step "layout and front-end lint"
bash scripts/check-format.sh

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
step "all tests passed"
