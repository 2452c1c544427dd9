#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those missing),
# then configures and builds with CMake and Ninja. Nothing is downloaded from
# anywhere but Debian's package archive.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  # The linker of the Linux builds: several times faster than GNU ld on the tests.
  lld
  libboost1.81-dev
  nlohmann-json3-dev libssl-dev libfmt-dev
  # Compressed replies (gzip) and the page files' compressed copies.
  zlib1g-dev gzip
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps
  nginx curl rsync
  clang clang-tidy libclang-rt-14-dev
  # The page tests' browser, a font for the emoji the pages show (buttons such as
  # the password eye) and one with the full-width signs (＋), so screenshots look
  # as users see them.
  chromium fonts-noto-color-emoji fonts-wqy-microhei
  # The desktop window program and its tests under a virtual display; the tests
  # read the dialogs' state through the accessibility bus (a session bus of their
  # own, Python's binding of the accessibility library).
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xdotool x11-utils imagemagick
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  # The file and folder dialogs the node shows for a page in a browser, when no
  # window program does.
  zenity
  # A small FUSE file system of the transfer tests that behaves like gvfs.
  libfuse3-dev
  # The Windows build: the MinGW-w64 cross compiler (POSIX threads, for std::thread),
  # zlib built for it, Wine to run its programs and tests here, and GoogleTest's
  # sources to build the test framework with the cross compiler.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 googletest
)
# The page tests run under Node.js and npm. A Node.js build from outside Debian may
# already bring both in one package that conflicts with Debian's npm: ask for the
# Debian pair only when the commands are missing.
NODE_PACKAGES=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=("${NODE_PACKAGES[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests' npm packages and the pages' build tools, exactly as the lock file
# pins them (playwright-core drives Debian's chromium and downloads no browser;
# esbuild, whose binary for this machine comes as an npm package of its own, bundles
# each page's modules, lit-html and qrcode-generator included, into the program).
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/qrcode-generator ] ||
  [ ! -d node_modules/esbuild ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

# Other scripts (the fuzz build) may want only the packages.
[ -z "${SETUP_PACKAGES_ONLY:-}" ] || exit 0

# Let ccache hit across clones of the repository (CI builds a fresh clone). Three
# builds (normal, sanitizer, fuzz) share the cache: give it room for all of them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
ccache --max-size=16G >/dev/null

BUILD_DIR="${BUILD_DIR:-build}"
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
# Extra cache settings for a second build directory (the sanitizer build, say).
read -r -a extra_args <<<"${CUEBOLT_CMAKE_ARGS:-}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${extra_args[@]}"
fi
jobs=$(nproc)
# Keep memory use sane on small machines: Beast translation units are heavy.
cmake --build "$BUILD_DIR" -j "$jobs"
