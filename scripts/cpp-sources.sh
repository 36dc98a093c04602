#!/usr/bin/env bash
# Lists the project's own C++ sources and headers, NUL-separated: the files git tracks under the
# source folders. Build trees, node_modules and anything generated are not tracked, so not listed.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- \
  'gdt/*.cpp' 'gdt/*.hpp' 'proxy-core/*.cpp' 'proxy-core/*.hpp' 'apps/*.cpp' 'apps/*.hpp' \
  'tools/*.cpp' 'tools/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
  'fuzz/*.cpp' 'fuzz/*.hpp' \
  ':!:*/node_modules/*' ':!:build/*'
