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
# Each .cpp is checked as its own translation unit with the flags of
# build-naming/compile_commands.json (configured first when missing). A changed header is
# checked through one translation unit that includes it: its own .cpp when there is
# one. Files the build does not compile (fuzz/ outside the fuzz build) borrow the
# flags of a neighbour, plus the internal/ include root. Findings are reported in
# the tree's own folders only, never in Boost, the standard library or GoogleTest.
# Files run in parallel, NAMING_JOBS at a time (default: the number of processors).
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

if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCUEBOLT_UNITY=OFF >/dev/null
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
echo "naming: checking ${#units[@]} translation units with $tidy, $jobs at a time"

filter="^$root/($(IFS='|'; echo "${dirs[*]}"))/"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export tidy build filter out root
printf '%s\n' "${!units[@]}" | sort | xargs -P "$jobs" -I{} sh -c '
  log="$out/$(echo "$1" | tr / _).log"
  "$tidy" -p "$build" --quiet --header-filter="$filter" \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-I"$root/internal" \
    "$1" >"$log" 2>&1 || echo "$1" >>"$out/failed"
' _ {}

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
  echo "naming: $(wc -l <"$out/failed") translation units have findings (convention: .clang-tidy)" >&2
  exit 1
fi
echo "naming: clean"
