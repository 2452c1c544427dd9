#!/usr/bin/env bash
# Runs the page tests (tests/web/*.page.js) in Debian's headless chromium against
# real nodes, under Node.js's test runner, one file at a time.
#
# As root, the tests run inside a network namespace made here: loopback plus one
# interface with two addresses of a range set aside for testing. A browser that
# opens the node at such an address is a caller from another address (a guest),
# and no packet leaves the namespace. Without root the guest tests are skipped
# with the reason. Exit 77 (skipped) when the browser or the npm packages are
# missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export CBT_BUILD_DIR=${1:-$root/build}

if [ ! -d "$root/node_modules/playwright-core" ]; then
  echo "page tests skipped: npm packages missing (bash scripts/setup.sh)"
  exit 77
fi
CBT_CHROMIUM=$(command -v chromium || true)
if [ -z "$CBT_CHROMIUM" ]; then
  echo "page tests skipped: chromium missing (bash scripts/setup.sh)"
  exit 77
fi
export CBT_CHROMIUM

# CBT_PAGES picks some of the files by name ("guest" runs guest.page.js).
tests=("$here"/${CBT_PAGES:-*}.page.js)
# Each file is bounded so that a hang ends the run; the bound is for hangs, not a
# speed target: the guest file alone took 240 s on a loaded two-core machine.
runner=(node --test --test-concurrency=1 --test-timeout=600000 "${tests[@]}")

ns=""
cleanup() { [ -z "$ns" ] || ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  ns="cbtweb-$$-$RANDOM"
  if ip netns add "$ns" 2>/dev/null &&
    ip -n "$ns" link set lo up &&
    ip -n "$ns" link add cbtw0 type veth peer name cbtw1 &&
    ip -n "$ns" addr add 198.18.7.1/24 dev cbtw0 &&
    ip -n "$ns" addr add 198.18.7.2/24 dev cbtw0 &&
    ip -n "$ns" link set cbtw0 up &&
    ip -n "$ns" link set cbtw1 up; then
    export CBT_GUEST_IPS="198.18.7.1 198.18.7.2"
    ip netns exec "$ns" "${runner[@]}"
    exit $?
  fi
  cleanup
  ns=""
  export CBT_NO_NETNS="the system refused a network namespace"
else
  export CBT_NO_NETNS="not root: no network namespace for a second address"
fi
"${runner[@]}"
