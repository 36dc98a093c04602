#!/usr/bin/env bash
# Builds and runs every test suite: first the warnings-as-errors build, then the sanitizer build.
# Installs what is missing first, so it works on a fresh Debian 12 machine as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in ci sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
  # A clean clone on CI builds both trees on one disk; the first is not needed once it has passed.
  if [[ -n "${CI:-}" ]]; then rm -rf "build/$preset"; fi
done
echo "== web front end"
bash scripts/test-ui.sh
echo "all tests passed"
