#!/usr/bin/env bash
# Installs the web front end's npm packages exactly as the committed lock file has them, only when
# they are missing or older than package.json or the lock file (the build's own step,
# apps/desktop/config/build_ui.cmake, asks the same, so a tree that finds them fresh leaves them).
set -euo pipefail
cd "$(dirname "$0")/../apps/desktop/ui"
if [ ! -f node_modules/.package-lock.json ] || [ package.json -nt node_modules/.package-lock.json ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
