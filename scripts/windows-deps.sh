#!/usr/bin/env bash
# Cross-builds every library the core and its tests link, for 64-bit Windows, static, with Debian's
# mingw-w64, from Debian bookworm's own source packages (Debian's patches applied). The result is
# one folder (default build/windows-deps/prefix) that the windows preset builds against.
#
# The folder is kept between runs. It is built again only when it is missing or when its recipe
# changed: the recipe is this script and the toolchain file, and their hash is written into the
# folder as the last step, so a build that stopped half-way is never taken for a finished one.
#
# Source packages are reached through a private apt configuration with a deb-src line for
# bookworm main; the machine's own apt lists are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
base=${VELMOR_WINDOWS_DEPS_BASE:-$root/build/windows-deps}
prefix=$base/prefix
work=$base/work
toolchain=$root/cmake/mingw-w64.cmake
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

recipe=$(cat "$0" "$toolchain" | sha256sum | cut -d' ' -f1)
if [[ -f "$prefix/.recipe" && "$(cat "$prefix/.recipe")" == "$recipe" ]]; then
  echo "Windows libraries up to date: $prefix"
  exit 0
fi
echo "building the Windows libraries into $prefix"
start=$SECONDS
rm -rf "$prefix" "$work"
mkdir -p "$prefix/bin" "$prefix/include" "$prefix/lib/pkgconfig" "$work/apt/lists/partial" \
  "$work/apt/cache/archives/partial" "$work/src" "$work/logs"

# -- the sources
echo "deb-src http://deb.debian.org/debian bookworm main" >"$work/apt/sources.list"
apt_private=(-o "Dir::Etc::sourcelist=$work/apt/sources.list" -o Dir::Etc::sourceparts=-
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
  -o APT::Sandbox::User=root)
apt-get "${apt_private[@]}" -qq update
packages=(sqlite3 libsodium pcre2 libzip curl googletest fmtlib nlohmann-json3 sqlitecpp cpp-httplib brotli)
(cd "$work/src" && apt-get "${apt_private[@]}" -qq source --download-only "${packages[@]}" >/dev/null)
for dsc in "$work"/src/*.dsc; do
  (cd "$work/src" && dpkg-source --no-check -x "$dsc" >/dev/null)
done
src() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1; }

# pkg-config for the cross build: only this folder's .pc files, in their static form.
cat >"$prefix/bin/pkg-config-static" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR= exec pkg-config --static "\$@"
EOF
chmod +x "$prefix/bin/pkg-config-static"

cmake_lib() {  # name source-dir cmake-options...
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVELMOR_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build "$work/build-$name" -j "$lib_jobs"
  cmake --install "$work/build-$name"
}

# SQLite: its canonical source makes the amalgamation with build-machine tools (tclsh, lemon),
# which is then compiled for Windows with the options Debian builds its own library with.
build_sqlite3() {
  local dir b=$work/build-sqlite3
  dir=$(src sqlite3)
  mkdir -p "$b"
  (cd "$b" && "$dir/configure" --disable-tcl >/dev/null && make -j "$lib_jobs" sqlite3.c sqlite3.h)
  local flags=(-O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
    -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION
    -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25
    -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
    -DSQLITE_MAX_VARIABLE_NUMBER=250000)
  "$triple-gcc-posix" "${flags[@]}" -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$dir/src/sqlite3ext.h" "$prefix/include/" 2>/dev/null || cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
Name: SQLite
Description: SQL database engine
Version: 3.40.1
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
EOF
  # SQLiteCpp uses the SQLite built above, not the copy it carries.
  cmake_lib sqlitecpp "$(src sqlitecpp)" -DSQLITECPP_INTERNAL_SQLITE=OFF -DSQLITECPP_RUN_CPPLINT=OFF \
    -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_USE_STACK_PROTECTION=OFF \
    -DSQLite3_INCLUDE_DIR="$prefix/include" -DSQLite3_LIBRARY="$prefix/lib/libsqlite3.a"
}

# libsodium's Debian tarball carries no configure script.
build_libsodium() {
  local dir
  dir=$(src libsodium)
  (cd "$dir" && ./autogen.sh -s >/dev/null 2>&1 || ./autogen.sh)
  mkdir -p "$work/build-libsodium"
  (cd "$work/build-libsodium" &&
    "$dir/configure" --host=$triple --prefix="$prefix" --libdir="$prefix/lib" --disable-shared \
      --enable-static --disable-dependency-tracking CC=$triple-gcc-posix >/dev/null &&
    make -j "$lib_jobs" >/dev/null && make install >/dev/null)
  # A static libsodium is only linked right when its users see SODIUM_STATIC.
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DSODIUM_STATIC|' "$prefix/lib/pkgconfig/libsodium.pc"
}

build_pcre2() {
  cmake_lib pcre2 "$(src pcre2)" -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DPCRE2_STATIC|' "$prefix/lib/pkgconfig/libpcre2-8.pc"
}

zlib=(-DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include)

build_libzip() {
  cmake_lib libzip "$(src libzip)" "${zlib[@]}" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DZIP_STATIC|' "$prefix/lib/pkgconfig/libzip.pc"
  # libzip's .pc names zlib as -lz only in Requires; the static form needs it in Libs.private.
  grep -q -- '-lz' "$prefix/lib/pkgconfig/libzip.pc" ||
    sed -i 's|^Libs.private: \(.*\)$|Libs.private: \1 -lz -lbcrypt -ladvapi32|' "$prefix/lib/pkgconfig/libzip.pc"
}

# HTTP(S) only, TLS through Windows' own Schannel.
build_curl() {
  cmake_lib curl "$(src curl)" "${zlib[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF \
    -DENABLE_MANUAL=OFF -DCURL_ZLIB=ON -DENABLE_UNICODE=ON
}

# The desktop layers' embedded assets are brotli streams. Brotli builds its shared and static
# libraries side by side; the static ones are named "-static", so the .pc files are pointed at
# them and the import libraries of the DLLs removed, so that no program needs a DLL.
build_brotli() {
  cmake_lib brotli "$(src brotli)" -DBROTLI_DISABLE_TESTS=ON
  rm -f "$prefix"/lib/libbrotli*.dll.a "$prefix"/bin/libbrotli*.dll
  sed -i -E 's/-lbrotli(common|dec|enc)\b/-lbrotli\1-static/g' "$prefix"/lib/pkgconfig/libbrotli*.pc
}

build_googletest() {
  cmake_lib googletest "$(src googletest)" -Dgtest_disable_pthreads=OFF
}

build_fmt() {
  cmake_lib fmt "$(src fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF
}

build_headers() {
  cmake_lib nlohmann "$(src nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON
  # Asio and cpp-httplib are used as headers (the fake cloud of the tests, without TLS).
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
  cp "$(src cpp-httplib)/httplib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: HTTP server and client, header only
Version: 0.11.4
Libs: -lws2_32
Cflags: -I\${prefix}/include
EOF
}

# Independent libraries build side by side; each gets a share of the cores.
steps=(sqlite3 libsodium pcre2 libzip curl googletest fmt headers brotli)
lib_jobs=$(((jobs + 3) / 4))
declare -A pids
for step in "${steps[@]}"; do
  (set -x; "build_$step") >"$work/logs/$step.log" 2>&1 &
  pids[$step]=$!
done
failed=()
for step in "${steps[@]}"; do
  wait "${pids[$step]}" || failed+=("$step")
done
if [[ ${#failed[@]} -gt 0 ]]; then
  for step in "${failed[@]}"; do
    echo "== Windows library $step failed to build (log: $work/logs/$step.log):" >&2
    tail -n 30 "$work/logs/$step.log" >&2
  done
  exit 1
fi

rm -rf "$work"
echo "$recipe" >"$prefix/.recipe"
echo "Windows libraries built in $((SECONDS - start)) s: $(du -sh "$prefix" | cut -f1)"
