#!/usr/bin/env bash
# Compiles every unit of the portable core for 64-bit Windows with mingw-w64, syntax only: gdt/ and
# proxy-core/ apart from the Linux and POSIX implementations, which sit in folders named linux/ or
# posix/. The libraries are seen through their own C and C++ headers only; the Linux folders that
# hold them also hold Linux's system headers, which a Windows build must not find. Stops at the
# first unit that does not compile and names it.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

multiarch=$(gcc -print-multiarch)
for name in sqlite3.h SQLiteCpp sodium.h sodium zip.h zipconf.h curl pcre2.h asio.hpp asio nlohmann fmt; do
  for dir in /usr/include "/usr/include/$multiarch"; do
    if [[ -e "$dir/$name" ]]; then
      ln -s "$dir/$name" "$root/$name"
      break
    fi
  done
  [[ -e "$root/$name" ]] || { echo "Windows check: library header $name not found" >&2; exit 1; }
done
mkdir "$root/logs"

export cxx root
compile() {
  local unit=$1 log
  log="$root/logs/$(echo "$unit" | tr / _).log"
  if ! "$cxx" -std=c++23 -fsyntax-only -fcoroutines -DASIO_STANDALONE -DASIO_NO_DEPRECATED \
      -isystem "$root" -Igdt/include -Iproxy-core/include -Iproxy-core/src "$unit" >"$log" 2>&1; then
    echo "does not compile for Windows: $unit" >&2
    grep -m 20 -E 'error|required from|In file included' "$log" >&2 || head -n 20 "$log" >&2
    exit 255  # xargs starts no further unit
  fi
}
export -f compile

find gdt/src proxy-core/src -name '*.cpp' -not -path '*/linux/*' -not -path '*/posix/*' | sort |
  xargs -P "$(nproc)" -I{} bash -c 'compile "$1"' _ {} || { echo "Windows check failed" >&2; exit 1; }
echo "every unit of the portable core compiles for Windows"
