#!/usr/bin/env bash
# Draws the README's pictures of the pages (docs/operator.png, docs/guest-phone.png)
# from real nodes of a build (default build/) and the page tests' stand-in Resolume.
# As root: the guest's phone opens the node at a second address, which lives in a
# network namespace made here, so nothing leaves this machine.
#
#   bash scripts/draw_screens.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CBT_BUILD_DIR=$(realpath "${1:-$root/build}")
export CBT_CHROMIUM=$(command -v chromium)
export BOLTCUE_QUIET=1
[ "$(id -u)" -eq 0 ] || { echo "draw_screens: needs root (a network namespace for the guest)" >&2; exit 2; }
ns="cbtpic-$$"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add cbtp0 type veth peer name cbtp1
ip -n "$ns" addr add 198.18.7.1/24 dev cbtp0
ip -n "$ns" link set cbtp0 up
ip -n "$ns" link set cbtp1 up
CBT_GUEST_IPS="198.18.7.1" ip netns exec "$ns" node "$root/scripts/draw_screens.js"
