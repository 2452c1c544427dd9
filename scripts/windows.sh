#!/usr/bin/env bash
# Cross-builds Cuebolt for 64-bit Windows with MinGW-w64 (in build-win/, or
# WIN_BUILD_DIR) and runs the tests of that build under Wine, in a Wine prefix of
# the build's own.
set -euo pipefail
cd "$(dirname "$0")/.."
SETUP_PACKAGES_ONLY=1 bash scripts/setup.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
BUILD_DIR="${WIN_BUILD_DIR:-build-win}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUEBOLT_BENCH=OFF
fi
cmake --build "$BUILD_DIR" -j "$(nproc)"
# What a user copies to a Windows machine: the program alone, stripped.
cmake --install "$BUILD_DIR" --prefix "$BUILD_DIR/Cuebolt" --strip >/dev/null

# Wine quietly, with no offer to install its .NET or browser parts.
export WINEPREFIX="$PWD/$BUILD_DIR/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
/usr/lib/wine/wineserver -k 2>/dev/null || true
# Made once before the tests start side by side, so no two make it at once.
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
# Windows without a display: Wine's null graphics driver, so a program's hidden
# top-level window (where a close or the end of the session reaches it) exists with
# no X server. Wine's desktop process takes the driver when it starts: the one
# wineboot started goes.
if ! /usr/lib/wine/wine64 reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | grep -q null; then
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  /usr/lib/wine/wineserver -k 2>/dev/null || true
fi
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@") || status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true
# A program Wine failed to end (killed before it had fully started) waits forever,
# out of the server's reach: none of this prefix outlives the tests.
for pid in $(pgrep -f '^/usr/lib/wine/wine64 ' || true); do
  if tr '\0' '\n' </proc/"$pid"/environ 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
    echo "windows: ending a Wine process left waiting: $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | cut -c1-160)"
    kill -9 "$pid" 2>/dev/null || true
  fi
done
exit $status
