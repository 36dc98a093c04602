#!/usr/bin/env bash
# Compiles every header of the portable core on its own for 64-bit Windows with mingw-w64, syntax
# only (a header that needs another's includes, or that compiles only for Linux, shows here even
# where every unit that includes it compiles; the units are built by the windows preset): gdt/ and
# proxy-core/ apart from the platform implementations, which sit in folders named linux/, posix/
# or win/. Nor may the portable files include an operating system's header. The libraries are seen
# through their own C and C++ headers only: the Linux folders that hold them also hold Linux's
# system headers, which a Windows build must not find. Stops at the first unit that does not
# compile and names it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The compiler finds some POSIX headers in mingw-w64 as well, so an include of an operating
# system's header is refused by itself first.
portable() {
  find gdt/src gdt/include proxy-core/src proxy-core/include \( -name '*.cpp' -o -name '*.hpp' \) \
    -not -path '*/linux/*' -not -path '*/posix/*' -not -path '*/win/*' | sort
}
os_headers='^\s*#\s*include\s*<(sys/|unistd\.h|fcntl\.h|dirent\.h|poll\.h|pwd\.h|dlfcn\.h|pthread\.h|libsecret/|windows\.h)'
if found=$(portable | xargs grep -nE "$os_headers"); then
  echo "the portable core includes an operating system's header (its place is a linux/, posix/ or win/ folder):" >&2
  echo "$found" >&2
  exit 1
fi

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
      -D_WIN32_WINNT=0x0A00 -isystem "$root" -Igdt/include -Iproxy-core/include -Iproxy-core/src \
      -x c++ "$unit" >"$log" 2>&1; then
    echo "does not compile for Windows: $unit" >&2
    grep -m 20 -E 'error|required from|In file included' "$log" >&2 || head -n 20 "$log" >&2
    exit 255  # xargs starts no further unit
  fi
}
export -f compile

# The units themselves are compiled by the windows preset's real build.
portable | grep '\.hpp$' |
  xargs -P "$(nproc)" -I{} bash -c 'compile "$1"' _ {} || { echo "Windows check failed" >&2; exit 1; }
echo "every header of the portable core compiles for Windows on its own"
