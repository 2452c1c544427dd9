#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with Debian's clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, and runs each for a while.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 25); TARGET names (probe names records http resolume
# watcher; default all). FUZZ_RUNS=N runs each target for N executions instead of a
# time. Each target keeps its corpus in build-fuzz/corpus/<target> (seeded below) and
# writes a crashing input to build-fuzz/findings/<target>/; any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
secs="${1:-25}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(probe names records http resolume watcher)
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"

# Packages (clang and its runtime libraries come with the project's list).
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SETUP_PACKAGES_ONLY=1 bash scripts/setup.sh
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CXX=clang++ CC=clang cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCUEBOLT_FUZZ=ON -DCUEBOLT_WERROR=OFF -DBUILD_TESTING=OFF -DCUEBOLT_BENCH=OFF
fi
# Besides the fuzzers (which link every internal/ library but the window's), the program
# and the window library are compiled too, so clang's lock checks see all the code.
extra=(cuebolt_app)
! grep -q '^build cuebolt_desktop:' "$BUILD_DIR/build.ninja" || extra+=(cuebolt_desktop)
cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzzers "${extra[@]}"

corpus="$root/$BUILD_DIR/corpus"
findings="$root/$BUILD_DIR/findings"

# seed TARGET NAME PRINTF-FORMAT: one small starting input (written once).
seed() {
  mkdir -p "$corpus/$1"
  [ -f "$corpus/$1/seed-$2" ] || printf "$3" >"$corpus/$1/seed-$2"
}
# Media probe: the first byte picks the type (0 .mov, 3 .wav, 4 .aif, 6 .png, 7 .jpg, 8 .gif).
seed probe mov '\000\000\000\000\024ftypqt  \000\000\000\000qt  \000\000\000\154moov\000\000\000\144trak\000\000\000\134mdia\000\000\000\124minf\000\000\000\114stbl\000\000\000\104stsd\000\000\000\000\000\000\000\001\000\000\000\064DXD3\000\000\000\000\000\000\000\001\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\007\200\004\070\000\000\000\000\000\000\000\000'
seed probe wav '\003RIFF\044\000\000\000WAVEfmt \020\000\000\000\001\000\002\000\104\254\000\000\020\261\002\000\004\000\020\000data\000\000\000\000'
seed probe aiff '\004FORM\000\000\000\056AIFFCOMM\000\000\000\022\000\002\000\000\000\000\000\020\100\016\254\104\000\000\000\000\000\000SSND\000\000\000\010\000\000\000\000\000\000\000\000'
seed probe png '\006\211PNG\r\n\032\n\000\000\000\rIHDR\000\000\007\200\000\000\0048\010\006\000\000\000'
seed probe jpg '\007\377\330\377\340\000\020JFIF\000\001\001\000\000\001\000\001\000\000\377\300\000\021\010\0048\007\200\003\001\042\000\002\021\001\003\021\001\377\331'
seed probe gif '\010GIF89a\200\007\070\004\000\000\000;'
# Names: two names, NUL between.
seed names prefixes '30.1 Intro v2 (1).mov\000/Show/30 Song/30,01 intro 05.03.2026 09h07p.mov'
seed names accents 'C:\\Media\\012 Bài Hát Đêm Trăng - copy.mp4\000bai hat dem trang final.mov'
# JSON records.
seed records job '{"id":"j1","created":1700000000,"label":"Show","origin":{"id":"n1","name":"A","port":40404,"addrs":["127.0.0.1"]},"files":[{"name":"30.1 Intro.mov","size":123,"mtime":5,"fp":"ab","prefix":"30.1","pin":{"layer":1,"clip":2}}],"targets":[{"id":"n2","name":"B"}],"paths":{"n2":"/m"}}'
seed records event '{"job":"j1","node":"n2","idx":0,"item":{"phase":"copy","seq":3,"at":1700000000},"states":[{"phase":"done"}],"seen":null}'
seed records config '{"nodeName":"Máy 1","group":"cbt","httpPort":40404,"rules":[{"name":"a"}],"songNames":{"30":"Intro"},"manualPeers":["127.0.0.1:40405"]}'
# HTTP: query, Cookie, Range, a date, a host:port or token; NUL between.
seed http basic 'job=j%%201&idx=2&x+y=%%zz\000cbts=abc.def; theme=dark\000bytes=0-99,200-,-50\000Sun, 06 Nov 1994 08:49:37 GMT\000[::1]:40404'
seed http obsolete '\000a=1;b\000bytes=5-\000Sunday, 06-Nov-94 08:49:37 GMT\000localhost'
# Resolume REST replies.
seed resolume layer '{"id":1,"name":{"id":2,"valuetype":"ParamString","value":"Layer #"},"clips":[{"id":"17","name":{"value":"Intro"},"connected":{"value":"Connected"},"video":{"fileinfo":{"path":"D:\\\\Show\\\\30 Song\\\\30.1 Intro.mov","exists":true}}},{"id":18,"connected":{"value":"Empty"}},null]}'
seed resolume product '{"name":"Arena","major":7,"minor":18,"micro":2,"revision":31401}'
# Websocket messages: a composition, then parameter messages; NUL between.
seed watcher session '{"name":{"value":"Comp"},"columns":[{"name":{"value":"Col #"}}],"decks":[{"name":{"value":"Deck 1"},"selected":{"value":true}}],"layers":[{"name":{"value":"L #"},"clips":[{"id":5,"name":{"id":6,"value":"Intro"},"connected":{"id":7,"value":"Connected"},"video":{"fileinfo":{"path":"/a.mov"}},"thumbnail":{"last_update":"1"}},{"id":8,"connected":{"id":9,"value":"Empty"}}]}]}\000{"type":"parameter_update","id":9,"path":"/composition/layers/1/clips/2/connect","value":"Disconnected"}\000{"type":"parameter_subscribed","path":"/parameter/by-id/6","value":"New name"}\000{"error":"bad"}'

# Giving freed memory back to the system can stall for seconds on a busy machine, which
# libFuzzer would report as a hang of whatever input was running; keep it instead.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_release_to_os_interval_ms=-1}"

mkdir -p "$findings"
# fuzz_one TARGET: runs one target for its time (one core) and says how it went; its
# whole output is in $BUILD_DIR/fuzz-TARGET.log.
fuzz_one() {
  local t=$1 bin="$BUILD_DIR/fuzz/${1}_fuzz"
  mkdir -p "$corpus/$t" "$findings/$t"
  local limit=(-max_total_time="$secs")
  [ -z "${FUZZ_RUNS:-}" ] || limit=(-runs="$FUZZ_RUNS")
  # -timeout: one input taking longer is a hang; -rss_limit_mb: a blow-up is a finding.
  if ! "$bin" "${limit[@]}" -timeout=25 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
      -artifact_prefix="$findings/$t/" "$corpus/$t" >"$BUILD_DIR/fuzz-$t.log" 2>&1; then
    echo "fuzz: $t FOUND A FAULT (input in $findings/$t/):"
    tail -n 60 "$BUILD_DIR/fuzz-$t.log"
    return 1
  fi
  echo "fuzz: $t $(grep -E '^stat::number_of_executed_units' "$BUILD_DIR/fuzz-$t.log" || true)"
}

# Each target is one process on one core: as many run side by side as there are
# cores (FUZZ_JOBS), each still for its whole time.
jobs="${FUZZ_JOBS:-$(nproc)}"
echo "fuzz: ${#targets[@]} targets, ${FUZZ_RUNS:-$secs s}${FUZZ_RUNS:+ runs} each, $jobs at a time"
passed=0
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    if wait -n; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  if wait -n; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  running=$((running - 1))
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
