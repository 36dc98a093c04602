#!/usr/bin/env bash
# Lays out the code as .clang-format and apps/desktop/ui/.prettierrc say: clang-format-16 over the
# C++ sources (scripts/cpp-sources.sh lists them), Prettier over the front end. Changes the files in
# place; scripts/check-format.sh checks without changing.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-16 >/dev/null 2>&1 || { echo "clang-format-16 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
bash scripts/cpp-sources.sh | xargs -0 -n 32 -P "$(nproc)" clang-format-16 -i --style=file
cd apps/desktop/ui
if [ ! -f node_modules/.package-lock.json ] || [ package.json -nt node_modules/.package-lock.json ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npx prettier --write --log-level warn .
