#!/usr/bin/env bash
# The include graph between the folders of internal/node: prints, per folder, the
# folders its files include and how many include lines go to each, and exits
# non-zero when a folder includes one its rule below does not allow. The CMake
# libraries of these folders link in the same direction; a cycle would not link.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder: the folders it may include (besides itself)
ALLOWED="
common:
shares: common
hub: common
peers: common hub shares
state: common hub peers shares
placement: common hub shares
remote: common hub peers placement shares
receive: common hub peers state placement shares
jobs: common hub peers state receive shares
web: common
api: common hub peers state placement remote receive jobs web shares
core: common hub peers state placement remote receive jobs web api shares
"

root=internal/node
declare -A allow
while IFS= read -r line; do
  [ -n "$line" ] || continue
  folder=${line%%:*}
  allow[$folder]=" ${line#*:} "
done <<<"$ALLOWED"

status=0
# The rules go from the bottom up: a folder may name only folders above it, so the
# allowed arrows never point back up and hold no cycle.
seen=" "
while IFS= read -r line; do
  [ -n "$line" ] || continue
  folder=${line%%:*}
  for to in ${line#*:}; do
    case "$seen" in
      *" $to "*) ;;
      *)
        echo "includes: the rule of $folder names $to, which is not above it" >&2
        status=1
        ;;
    esac
  done
  seen+="$folder "
done <<<"$ALLOWED"

for dir in "$root"/*/; do
  folder=$(basename "$dir")
  if [ -z "${allow[$folder]+x}" ]; then
    echo "includes: folder $folder has no rule in scripts/includes.sh" >&2
    status=1
    continue
  fi
  # "to" per include line of this folder's files, counted.
  counts=$(grep -ohE '^#include "node/[a-z_]+/' "$dir"*.h "$dir"*.cpp 2>/dev/null |
    sed -E 's|#include "node/([a-z_]+)/|\1|' | grep -vx "$folder" | sort | uniq -c || true)
  printf '%s ->' "$folder"
  if [ -z "$counts" ]; then
    printf ' (nothing)\n'
    continue
  fi
  while read -r n to; do printf ' %s(%s)' "$to" "$n"; done <<<"$counts"
  printf '\n'
  while read -r n to; do
    case "${allow[$folder]}" in
      *" $to "*) ;;
      *)
        grep -lE "^#include \"node/$to/" "$dir"*.h "$dir"*.cpp 2>/dev/null | while read -r f; do
          echo "includes: $f includes node/$to/, which the rule of $folder does not allow" >&2
        done
        status=1
        ;;
    esac
  done <<<"$counts"
done
# Headers of internal/node are included through their folder; a flat path would
# bypass the rule.
if grep -rnE '^#include "node/[a-z_]+\.h"' internal tests bench cmd fuzz >&2; then
  echo "includes: the lines above name a header of internal/node without its folder" >&2
  status=1
fi
exit $status
