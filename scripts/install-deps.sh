#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those not yet installed.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 libsqlitecpp-dev libasio-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsodium-dev libzip-dev libfmt-dev libspdlog-dev libpcre2-dev libcpp-httplib-dev
  libsecret-1-dev gnome-keyring dbus libglib2.0-bin python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev xvfb xauth imagemagick
  webkit2gtk-driver xdotool x11-utils python3
  libfuse3-dev fuse3
  # LLVM's linker, which the Linux builds link with when it is there (CMakeLists.txt says why).
  lld
  # Layout and lint of the C++ code (scripts/check-format.sh, scripts/check-tidy.sh): one fixed
  # version of each, as a newer one lays out and judges a little differently.
  clang-format-16 clang-tidy-16
  # The fuzz targets (fuzz/, scripts/fuzz.sh): clang with libFuzzer and the sanitizers' run-time
  # libraries, the same version as the tools above, and llvm-symbolizer for readable reports.
  clang-16 libclang-rt-16-dev llvm-16
  # The Windows build of the core: the cross compiler, what builds the libraries from Debian's
  # source packages (scripts/windows-deps.sh), and Wine to run the test programs.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev autoconf automake libtool tcl wine64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
