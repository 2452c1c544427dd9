#!/usr/bin/env bash
# Rounds of what a crew does to the program's life: quit from the page, a restart
# request, kill -9 of the worker, of the supervisor or of both, each followed by a
# new start (the launcher, as a user starts it). After every round exactly one
# supervisor and one worker of the folder must run, the page must answer, and
# run.json must name that worker. Prints one line per round and the counts.
#
#   scripts/liferounds.sh [-n ROUNDS] [-l] [-p PROGRAM]
#     -n  rounds (default 20)
#     -l  load every core with `yes` for the run (ended after)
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
if [ "$load" = 1 ]; then
  for _ in $(seq "$(nproc)"); do yes >/dev/null & loaders+=($!); done
fi

# Processes of this folder in a role (the folder is this run's own).
pids() { pgrep -f -x "$prog --$1 --dir $dir --port $base" || true; }
count() { pids "$1" | wc -l; }
runpid() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$dir/run.json" 2>/dev/null || echo 0; }
runport() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$dir/run.json" 2>/dev/null || echo 0; }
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
echo "rounds: $rounds, settled: $ok, failed: $bad, load: $([ "$load" = 1 ] && echo "yes x $(nproc)" || echo none)"
[ "$bad" = 0 ]
