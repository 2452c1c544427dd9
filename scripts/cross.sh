#!/usr/bin/env bash
# Two nodes across the platforms: the Linux program of build/ (BUILD_DIR) beside the
# Windows program of build-win/ (WIN_BUILD_DIR, made by scripts/windows.sh) under
# Wine, in the Wine prefix of the Windows build. Runs tests/cross: copy, replace and
# discovery for Linux-Linux, Linux-Windows and Windows-Linux. Without a Windows
# program (the Windows build does not make it yet) only Linux-Linux runs.
#
# The test binary runs on its own, its cases one after another (they share one
# Wine server); the Linux build is not reconfigured, so the suite of
# scripts/test.sh stays as it is. To have CTest list the crossed cases instead,
# configure with -DCUEBOLT_CROSS_EXE=<path of cuebolt.exe>.
#
#   scripts/cross.sh [gtest flags]          the tests
#   scripts/cross.sh --bench [big] [many]   the copy benchmark, Linux to Windows
#                                           beside Linux to Linux (bench/cross_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
export BOLTCUE_QUIET=1
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
BUILD_DIR="${BUILD_DIR:-build}"
WIN_BUILD_DIR="${WIN_BUILD_DIR:-build-win}"

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  BUILD_DIR="$BUILD_DIR" bash scripts/setup.sh
fi
bench=0
if [ "${1:-}" = "--bench" ]; then
  bench=1
  shift
fi
target=cross_tests
[ $bench = 1 ] && target=cross_bench
cmake --build "$BUILD_DIR" -j "$(nproc)" --target cuebolt "$target"

exe="$PWD/$WIN_BUILD_DIR/cmd/cuebolt/cuebolt.exe"
if [ -f "$exe" ]; then
  export CUEBOLT_CROSS_EXE="$exe"
  # Wine quietly, with no offer to install its .NET or browser parts.
  export WINEPREFIX="$PWD/$WIN_BUILD_DIR/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  fi
else
  echo "cross: no $exe; Linux-Linux only"
  unset CUEBOLT_CROSS_EXE
fi

status=0
if [ $bench = 1 ]; then
  "$BUILD_DIR/bench/cross_bench" "$@" || status=$?
else
  "$BUILD_DIR/tests/cross/cross_tests" "$@" || status=$?
fi
if [ -n "${WINEPREFIX:-}" ]; then
  /usr/lib/wine/wineserver -k 2>/dev/null || true
fi
exit $status
