#!/usr/bin/env bash
# Runs a command in a private network namespace that holds only loopback, so no test
# can reach another machine whatever it does, and fails when something tried to.
#
#   bash scripts/offline.sh COMMAND [ARG...]
#   bash scripts/offline.sh --name-senders [BUILD_DIR] [CTEST_REGEX]
#
# In such a namespace a packet meant for any address that is not this machine's has no
# route: the kernel counts it in OutNoRoutes (/proc/net/snmp for IPv4, /proc/net/snmp6
# for IPv6) instead of sending it. The counters are printed before and after; the run
# fails when they grew. Namespaces the tests make themselves (ip netns) still work from
# inside it. Packages must be installed before (the namespace has no way out).
#
# --name-senders runs each CTest test of BUILD_DIR (default build) alone, matching
# CTEST_REGEX when given, with the counters read between, and names the tests that
# tried to send.
# The command runs in the folder it was given in.
set -euo pipefail

if [ -z "${CUEBOLT_OFFLINE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "offline: needs root (a network namespace of its own)" >&2; exit 2; }
  CUEBOLT_OFFLINE=1 exec unshare --net -- bash "$(realpath "$0")" "$@"
fi

ip link set lo up

# no_routes: the IPv4 and IPv6 OutNoRoutes counters, as "v4 v6".
no_routes() {
  local v4 v6
  v4=$(awk '/^Ip:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "OutNoRoutes") c = i; n = 1 } else print $c }' /proc/net/snmp)
  v6=$(awk '$1 == "Ip6OutNoRoutes" { print $2 }' /proc/net/snmp6 2>/dev/null || true)
  echo "${v4:-0} ${v6:-0}"
}

# sum "v4 v6"
sum() { local a b; read -r a b <<<"$1"; echo $((a + b)); }

if [ "${1:-}" = "--name-senders" ]; then
  build="${2:-build}"
  regex="${3:-}"
  mapfile -t tests < <(cd "$build" && ctest -N ${regex:+-R "$regex"} | sed -n 's/^ *Test *#[0-9]*: //p')
  echo "offline: running ${#tests[@]} tests one at a time"
  senders=0
  for t in "${tests[@]}"; do
    before=$(no_routes)
    # A test's own failure is not what this looks for: its output stays in the log.
    (cd "$build" && ctest --timeout 300 -R "^$(printf '%s' "$t" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$" >/dev/null 2>&1) ||
      echo "offline: $t failed here"
    after=$(no_routes)
    if [ "$(sum "$after")" -ne "$(sum "$before")" ]; then
      echo "offline: $t tried to send: OutNoRoutes (IPv4 IPv6) $before -> $after"
      senders=$((senders + 1))
    fi
  done
  echo "offline: $senders of ${#tests[@]} tests tried to send off this machine"
  [ "$senders" -eq 0 ]
  exit
fi

[ $# -gt 0 ] || { echo "usage: bash scripts/offline.sh COMMAND [ARG...] | --name-senders [BUILD_DIR] [REGEX]" >&2; exit 2; }
before=$(no_routes)
echo "offline: OutNoRoutes (IPv4 IPv6) before: $before"
status=0
"$@" || status=$?
after=$(no_routes)
echo "offline: OutNoRoutes (IPv4 IPv6) after: $after"
if [ "$(sum "$after")" -ne "$(sum "$before")" ]; then
  echo "offline: something tried to send off this machine during '$*'" \
    "(bash scripts/offline.sh --name-senders names the tests)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
