#!/usr/bin/env bash
# Builds everything a second time, with AddressSanitizer and UndefinedBehaviorSanitizer,
# in build-asan/ (libraries, test binaries and the cuebolt program the tests start) and
# runs the suite there, the browser page tests left out. Any sanitizer report fails
# the run, also one from a program a test started and whose output the test never
# looked at.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
BUILD_DIR="${SAN_BUILD_DIR:-build-asan}"
logs="$root/$BUILD_DIR/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Reports go to files (one per process, by pid) as well as failing the process:
# a child program's stderr is often thrown away by the test that started it.
# - detect_leaks: on; a leak is a finding like any other (lsan.supp holds only leaks
#   inside third-party libraries, each with its reason).
# - handle_abort: a failed assertion or std::terminate in a child leaves its stack in the log.
export ASAN_OPTIONS="log_path=$logs/asan:log_exe_name=1:detect_leaks=1:handle_abort=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1"

# Warnings are held to -Werror by the normal build; GCC's flow warnings are not
# reliable on sanitizer-instrumented code (false "may be used uninitialized" in Beast).
BUILD_DIR="$BUILD_DIR" CUEBOLT_CMAKE_ARGS="-DCUEBOLT_SANITIZE=ON -DCUEBOLT_BENCH=OFF -DCUEBOLT_WERROR=OFF" \
  bash scripts/setup.sh

# Instrumented code runs several times slower: the many-items tests move fewer files
# in one round (the normal build runs three), which keeps their races and stays within
# their time limits on a loaded machine.
export CUEBOLT_MANY_FILES="${CUEBOLT_MANY_FILES:-200}"
export CUEBOLT_MANY_ROUNDS="${CUEBOLT_MANY_ROUNDS:-1}"

# The page suite is left to the normal build. Here it would drive the same pages
# against a node several times slower; on a loaded two-core machine its waits for
# what a page shows run out. The calls the pages make are made by C++ tests as
# well, which do run here.
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 300 -j "$(nproc)" -E '^web_browser$' "$@") || status=$?

shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
  echo "sanitize: ${#reports[@]} sanitizer report(s):"
  for f in "${reports[@]}"; do
    echo "----- $f"
    cat "$f"
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
