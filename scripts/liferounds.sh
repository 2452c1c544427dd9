#!/usr/bin/env bash
# Rounds of what a crew does to the program's life: quit from the page, a restart
# request, kill -9 of the worker, of the supervisor or of both, each followed by a
# new start (the launcher, as a user starts it). After every round exactly one
# supervisor and one worker of the folder must run, the page must answer, and
# run.json must name that worker. Prints one line per round and the counts.
#
#   scripts/liferounds.sh [-n ROUNDS] [-l] [-p PROGRAM]
#     -n  rounds (default 20)
#     -l  load every core with a `yes` of its own for the run (ended after)
#     -p  the program (default build/cmd/cuebolt/cuebolt)
set -u
rounds=20 load=0 prog=build/cmd/cuebolt/cuebolt
while getopts "n:lp:" o; do
  case $o in
    n) rounds=$OPTARG ;;
    l) load=1 ;;
    p) prog=$OPTARG ;;
    *) exit 2 ;;
  esac
done
prog=$(readlink -f "$prog")
export BOLTCUE_QUIET=1
dir=$(mktemp -d /tmp/liferounds.XXXXXX)
# A base port with its guard port and the ten ports a worker may take, free now.
base=$(python3 - <<'EOF'
import random, socket
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
while True:
    b = random.randrange(20000, 30000)
    if all(free(p) for p in range(b - 1, b + 10)):
        print(b); break
EOF
)

loaders=()
cleanup() {
  for p in "${loaders[@]}"; do kill "$p" 2>/dev/null; done
  for p in $(pids service) $(pids worker); do kill -9 "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
# One `yes` pinned to each core this script may run on (a machine that keeps some
# cores for other work has them out of this set already).
cores=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "$load" = 1 ]; then
  for c in $cores; do taskset -c "$c" yes >/dev/null & loaders+=($!); done
fi

# Processes of this folder in a role (the folder is this run's own).
pids() { pgrep -f -x "$prog --$1 --dir $dir --port $base" || true; }
count() { pids "$1" | wc -l; }
# A field of run.json (one line of JSON, numbers unquoted); 0 when missing. Read
# with sed: a Python start per look costs seconds on a loaded machine.
runfield() { local v; v=$(sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" "$dir/run.json" 2>/dev/null); echo "${v:-0}"; }
runpid() { runfield pid; }
runport() { runfield port; }
answers() { curl -s -m 3 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$(runport)/api/v1/ping" | grep -q 200; }
page() { curl -s -m 5 -o /dev/null -X POST -H 'X-Cbt-UI: 1' "http://127.0.0.1:$(runport)$1"; }
start() { "$prog" --no-ui --dir "$dir" --port "$base" >/dev/null 2>&1; }

# One supervisor, one worker, the page answering, run.json naming the worker.
settled() {
  [ "$(count service)" = 1 ] && [ "$(count worker)" = 1 ] && [ "$(runpid)" = "$(pids worker)" ] && answers
}
waitSettled() {
  local until=$((SECONDS + 60))
  while [ $SECONDS -lt $until ]; do
    if settled; then
      sleep 3  # and stays so: no late second supervisor or worker
      settled && return 0
    fi
    sleep 0.25
  done
  return 1
}

start
ok=0 bad=0
declare -A seen
actions=(quit restart killworker killsupervisor killboth)
for r in $(seq "$rounds"); do
  if ! waitSettled; then
    echo "round $r: not settled before the action: supervisors=$(count service) workers=$(count worker) run=$(runpid)"
  fi
  a=${actions[$((RANDOM % ${#actions[@]}))]}
  now=$((RANDOM % 2))  # the new start at once, or after the dust settled
  case $a in
    quit) page /ui/quit ;;
    restart) page /ui/restart ;;
    killworker) kill -9 "$(pids worker)" ;;
    killsupervisor) kill -9 "$(pids service)" ;;
    killboth) kill -9 "$(pids service)" "$(pids worker)" ;;
  esac
  [ "$now" = 0 ] && sleep 2
  t0=$SECONDS
  start
  if waitSettled; then
    ok=$((ok + 1)) res=ok
  else
    bad=$((bad + 1)) res=FAIL
  fi
  seen[$a]=$((${seen[$a]:-0} + 1))
  echo "round $r: $a (start $([ "$now" = 1 ] && echo 'at once' || echo 'after 2 s')): $res in $((SECONDS - t0)) s;" \
    "supervisors=$(count service) workers=$(count worker) run.json pid=$(runpid)"
done
echo "actions: $(for k in "${!seen[@]}"; do printf '%s=%s ' "$k" "${seen[$k]}"; done)"
echo "rounds: $rounds, settled: $ok, failed: $bad, load: $([ "$load" = 1 ] && echo "yes on cores $cores" || echo none)"
[ "$bad" = 0 ]
