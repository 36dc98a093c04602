#!/usr/bin/env bash
# Installs the Debian packages that are not yet installed, as root:
#
#   bash scripts/install-deps.sh run    what building and running the program needs (scripts/run.sh)
#   bash scripts/install-deps.sh test   that and the test toolchain (scripts/test.sh)
#
# The run list is what configuring the tree with the default preset and building the program with
# its front end take: the configure also defines the test programs and benchmarks, so their
# libraries' headers are there too (GoogleTest, Google Benchmark, cpp-httplib, libfuse3's headers),
# but nothing that only runs tests: no Wine, mingw-w64, clang, sanitizer or fuzz tools, browser,
# virtual display, keyring or FUSE mount helper.
set -euo pipefail
what=${1:-}
run_packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev libsqlitecpp-dev libasio-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsodium-dev libzip-dev libfmt-dev libspdlog-dev libpcre2-dev libbrotli-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # The program's session bus when the desktop has none (scripts/run.sh starts one).
  dbus
  # Required by the configure, which defines the test programs, the test support and the benchmarks
  # beside the program: GoogleTest, the fake cloud's HTTP server, the refusing file system's FUSE
  # library, Google Benchmark. Only headers and libraries, nothing that runs.
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libfuse3-dev libbenchmark-dev
)
test_packages=(
  sqlite3 python3 libglib2.0-bin
  # The credential-store suites' throw-away keyring, the window tests' virtual display, WebKit's
  # WebDriver for the end-to-end test and the screenshots.
  gnome-keyring xvfb xauth imagemagick webkit2gtk-driver xdotool x11-utils
  # The refusing file system's mount helper (fusermount3).
  fuse3
  # The front end's browser tests (scripts/test-ui.sh): Debian's chromium and a plain font.
  chromium fonts-dejavu-core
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
case "$what" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh run|test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The front end is built with npm. A Node.js from elsewhere may bring its own npm (and Debian's npm
# package would not install beside it), so the command counts, not the package.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
