#!/usr/bin/env bash
# Fails when a C++ source is not laid out as .clang-format says (clang-format-16 --dry-run) or the
# front end fails its lint (npm run lint: ESLint, then Prettier's check). Changes nothing;
# scripts/format.sh fixes the layout.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-16 >/dev/null 2>&1 || { echo "clang-format-16 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
status=0
bash scripts/cpp-sources.sh | xargs -0 -n 32 -P "$(nproc)" clang-format-16 --dry-run -Werror --style=file || status=$?
[[ "$status" -eq 0 ]] || echo "C++ layout differs from .clang-format: run scripts/format.sh" >&2

cd apps/desktop/ui
# The packages as the lock file has them, installed only when missing or stale (as scripts/test-ui.sh does).
if [ ! -f node_modules/.package-lock.json ] || [ package.json -nt node_modules/.package-lock.json ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run --silent lint || status=$?
exit "$status"
