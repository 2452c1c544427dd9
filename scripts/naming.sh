#!/usr/bin/env bash
# Checks the naming convention (written down in .clang-tidy) with clang-tidy's
# readability-identifier-naming on C++ files of the tree; any finding fails.
#
#   bash scripts/naming.sh            files changed by the last 20 commits of HEAD, plus
#                                     uncommitted changes (a window that covers one
#                                     working session)
#   bash scripts/naming.sh BASE       files changed since BASE (a commit, branch or tag)
#   bash scripts/naming.sh --all      every C++ file of the tree
#
# Each .cpp is checked with the flags of build-naming/compile_commands.json (configured
# first when missing), together with other .cpp files of its target (see below). A changed header is
# checked through one translation unit that includes it: its own .cpp when there is
# one. Files the build does not compile (fuzz/ outside the fuzz build) borrow the
# flags of a neighbour, plus the internal/ include root. Findings are reported in
# the tree's own folders only, never in Boost, the standard library or GoogleTest.
# Runs go in parallel, NAMING_JOBS at a time (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dirs=(internal cmd tests bench fuzz)
jobs="${NAMING_JOBS:-$(nproc)}"
# A compile database of its own, one entry per source file: the normal build joins the
# libraries' files into unity batches, which clang-tidy cannot map back to a file.
build="${NAMING_BUILD_DIR:-build-naming}"

tidy=""
for t in clang-tidy clang-tidy-14; do
  if command -v "$t" >/dev/null; then tidy=$t; break; fi
done
[ -n "$tidy" ] || { echo "naming: clang-tidy is missing (bash scripts/setup.sh installs it)" >&2; exit 2; }

# Without the precompiled headers as well: clang cannot read GCC's, and a database
# made before they existed is configured again.
if [ ! -f "$build/compile_commands.json" ] ||
  ! grep -q '^CMAKE_DISABLE_PRECOMPILE_HEADERS:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCUEBOLT_UNITY=OFF \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS:BOOL=ON >/dev/null
fi

is_cxx() { case "$1" in *.cpp | *.h) return 0 ;; *) return 1 ;; esac; }

mode="${1:-}"
files=()
if [ "$mode" = "--all" ]; then
  mapfile -t files < <(git ls-files -- "${dirs[@]/%//*.cpp}" "${dirs[@]/%//*.h}")
else
  if [ -n "$mode" ]; then
    base=$mode
  else
    # The last 20 commits, or all of them on a shorter history.
    n=$(git rev-list --count HEAD)
    if [ "$n" -gt 20 ]; then base=HEAD~20; else base=$(git rev-list --max-parents=0 HEAD | tail -1); fi
  fi
  git rev-parse --verify -q "$base^{commit}" >/dev/null || { echo "naming: unknown BASE '$base'" >&2; exit 2; }
  mapfile -t files < <({
    git diff --name-only --diff-filter=d "$base" -- "${dirs[@]}"
    git ls-files --others --exclude-standard -- "${dirs[@]}"
  } | sort -u)
fi

# Translation units to run: the .cpp files themselves, and one includer per header.
declare -A units=()
for f in "${files[@]}"; do
  [ -f "$f" ] && is_cxx "$f" || continue
  case "$f" in
    *.cpp) units[$f]=1 ;;
    *.h)
      own="${f%.h}.cpp"
      if [ -f "$own" ]; then
        units[$own]=1
        continue
      fi
      # Headers are included by their path below internal/ or tests/, or by name
      # from their own folder.
      rel=${f#internal/}
      rel=${rel#tests/}
      user=$(grep -rlE --include='*.cpp' "#include \"($rel|$(basename "$f"))\"" "${dirs[@]}" | head -1 || true)
      if [ -n "$user" ]; then
        units[$user]=1
      else
        echo "naming: no translation unit includes $f; not checked" >&2
      fi
      ;;
  esac
done

if [ ${#units[@]} -eq 0 ]; then
  echo "naming: no C++ files to check"
  exit 0
fi

filter="^$root/($(IFS='|'; echo "${dirs[*]}"))/"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export tidy build filter out root

# The units of one target share their flags and most of their headers (Boost,
# GoogleTest, the node's own), and parsing those is nearly all of clang-tidy's time:
# so they are checked together, up to $batch at a time, as one file that includes
# them. A finding still names the unit's own file and line. A batch that is no valid
# file as a whole (two units with one file-local name) is checked unit by unit, and a
# unit the database does not list runs on its own.
batch=12
mkdir -p "$out/db"
printf '%s\n' "${!units[@]}" | sort >"$out/units"
# unit, then its target's object folder, for the units the database lists
jq -r --rawfile u "$out/units" --arg root "$root/" '
  ($u | split("\n") | map(select(length > 0) | {key: ($root + .), value: true}) | from_entries) as $want
  | .[] | select($want[.file])
  | [(.file | ltrimstr($root)), (.command | capture(" -o (?<o>[^ ]*[.]dir)/").o)] | @tsv' \
  "$build/compile_commands.json" | sort -k2,2 -k1,1 >"$out/targets"
: >"$out/jobs"
: >"$out/batches"
n=0
while read -r target; do
  mapfile -t members < <(awk -F'\t' -v t="$target" '$2 == t { print $1 }' "$out/targets")
  for ((i = 0; i < ${#members[@]}; i += batch)); do
    part=("${members[@]:i:batch}")
    if [ ${#part[@]} -eq 1 ]; then
      echo "U ${part[0]}" >>"$out/jobs"
      continue
    fi
    b="$out/db/batch$((n++)).cpp"
    for m in "${part[@]}"; do echo "#include \"$root/$m\""; done >"$b"
    printf '%s\t%s\n' "$b" "$root/${part[0]}" >>"$out/batches"
    echo "B $b ${part[*]}" >>"$out/jobs"
  done
done < <(cut -f2 "$out/targets" | sort -u)
comm -23 "$out/units" <(cut -f1 "$out/targets" | sort) | sed 's/^/U /' >>"$out/jobs"
# A batch compiles with the command of its first unit.
jq --rawfile m "$out/batches" '
  INDEX(.file) as $byfile
  | [$m | split("\n")[] | select(length > 0) | split("\t") | . as [$b, $f]
     | $byfile[$f] | .file = $b
     | .command |= (sub(" -o [^ ]+"; " -o /dev/null") | sub(" -c [^ ]+"; " -c " + $b))]' \
  "$build/compile_commands.json" >"$out/db/compile_commands.json"

# The Windows build's own files (*_windows.cpp) are checked as the MinGW-w64 target
# compiles them: clang's driver finds Debian's MinGW headers, the header-only
# libraries come from a folder that holds only them (as in the Windows build); the
# program's own headers are found as the tests of its roles find them.
# Clang does not find the C++ library of Debian's MinGW by itself (its folder is named
# "12-posix"): it is taken from the cross compiler's own search list.
mkdir -p "$out/win-include"
for d in boost nlohmann fmt gtest gmock; do ln -s "/usr/include/$d" "$out/win-include/$d"; done
win_cxx=""
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  win_cxx=$(echo | x86_64-w64-mingw32-g++-posix -x c++ -E -v - 2>&1 |
    sed -n '/search starts here:/,/End of search list/p' | grep '/include/c++' | sed 's/^ */-isystem /' | tr '\n' ' ')
fi
export win_cxx

cat >"$out/check.sh" <<'CHECK'
# check.sh U unit | check.sh B batchfile unit...: runs clang-tidy, records what has findings
one() {
  "$tidy" -p "$1" --config-file="$root/.clang-tidy" --quiet --header-filter="$filter" \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-I"$root/internal" \
    "$2" >"$out/$(echo "$2" | tr / _).log" 2>&1
}
windows() {
  "$tidy" --config-file="$root/.clang-tidy" --quiet --header-filter="$filter" "$1" -- \
    --target=x86_64-w64-mingw32 -std=c++20 -nostdinc++ $win_cxx \
    -I"$root/internal" -I"$root/tests" -I"$root/cmd/cuebolt" -isystem "$out/win-include" \
    -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DFMT_HEADER_ONLY \
    -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION \
    >"$out/$(echo "$1" | tr / _).log" 2>&1
}
kind=$1; shift
if [ "$kind" = U ]; then
  case "$1" in
    *_windows.cpp | *_windows_test.cpp) windows "$1" || echo "$1" >>"$out/failed" ;;
    *) one "$build" "$1" || echo "$1" >>"$out/failed" ;;
  esac
  exit 0
fi
b=$1; shift
one "$out/db" "$b" && exit 0
log="$out/$(echo "$b" | tr / _).log"
if grep -E ': error: ' "$log" | grep -qvE '\[readability-identifier-naming'; then
  rm -f "$log"
  echo "naming: $* do not compile as one file; checked one by one" >&2
  for u in "$@"; do one "$build" "$u" || echo "$u" >>"$out/failed"; done
else
  echo "$b" >>"$out/failed"
fi
CHECK
echo "naming: checking ${#units[@]} translation units in $(wc -l <"$out/jobs") runs of $tidy, $jobs at a time"
xargs -P "$jobs" -L 1 bash "$out/check.sh" <"$out/jobs"

if [ -f "$out/failed" ]; then
  # A finding in a header shows once per translation unit that includes it.
  cat "$out"/*.log | grep -E '^/.*: (warning|error):' | sort -u
  # Anything else (a file clang could not compile) is shown in full.
  for f in $(cat "$out/failed"); do
    log="$out/$(echo "$f" | tr / _).log"
    if ! grep -qE '^/.*: (warning|error): .*\[readability-identifier-naming' "$log"; then
      echo "--- $f"
      cat "$log"
    fi
  done
  echo "naming: $(wc -l <"$out/failed") runs have findings (convention: .clang-tidy)" >&2
  exit 1
fi
echo "naming: clean"
