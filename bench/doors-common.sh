# The parts bench/run-doors.sh and bench/run-budget.sh share: a master in a
# scratch folder with its HTTP listener and control socket, a saved list it
# lists again, and heartbeats at a rate with the share it never read.
# Sourced after root, port and servers are set; BUILD, MASTER, RATE and
# SECONDS_EACH as the scripts say, MASTER_CPUS pins the master (taskset),
# EXTRA_CONFIG adds configuration lines.
build=${BUILD:-$root/build/release}
master=${MASTER:-$build/kalvorn}
ctl="$build/kalvorn-ctl"
clients="$root/bench/doors_clients.py"
http=$((port + 2))
rate=${RATE:-30000}
seconds=${SECONDS_EACH:-10}
work=$(mktemp -d)
pid=""
helpers=()
cleanup() {
  for h in "${helpers[@]}"; do kill "$h" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A saved list the master lists again at start-up.
write_state() {
  python3 - "$work/kalvorn.state" "$servers" <<'PY'
import sys, time
path, count = sys.argv[1], int(sys.argv[2])
now = int(time.time())
name = "<&>" * 10 + "<"
with open(path, "w") as f:
    f.write("kalvorn-state 1\n%d\n" % count)
    for i in range(count):
        f.write("10.%d.%d.%d 27960 %d %d %s\n" % (i >> 16, (i >> 8) & 255, i & 255, now, now, name))
    f.write("end\n")
PY
}

start() {  # listed servers
  rm -f "$work"/log2.txt "$work"/kalvorn.state
  [ "$1" -gt 0 ] && write_state
  printf 'DEFAULT_PORT: %s\nMETRICS_PORT: %s\nCONTROL_SOCKET: kalvorn.ctl\nTIMEOUT: 600\n%s' "$port" "$http" \
    "${EXTRA_CONFIG:-}" > "$work/KALVORN.CFG"
  (cd "$work" && exec ${MASTER_CPUS:+taskset -c "$MASTER_CPUS"} "$master" </dev/null >/dev/null 2>&1) &
  pid=$!
  for _ in $(seq 1 200); do
    "$ctl" --socket "$work/kalvorn.ctl" status >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "the master did not start" >&2
  exit 1
}

stop() {
  for h in "${helpers[@]}"; do kill "$h" 2>/dev/null || true; wait "$h" 2>/dev/null || true; done
  helpers=()
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# The master's count of datagrams read, from whichever door is free.
received() {
  local text
  for _ in $(seq 1 100); do
    text=$("$ctl" --socket "$work/kalvorn.ctl" stats --prometheus 2>/dev/null) ||
      text=$(curl -s --max-time 1 "http://127.0.0.1:$http/metrics") || true
    if [[ $text == *kalvorn_datagrams_received_total* ]]; then
      awk '$1 == "kalvorn_datagrams_received_total" { print $2 }' <<<"$text"
      return
    fi
    sleep 0.05
  done
  echo "no door answered" >&2
  exit 1
}

# Heartbeats at `rate` for `seconds`, then the share the master never read.
flood() {  # label rate
  local before after count=$(( $2 * seconds ))
  before=$(received)
  "$build/kalvorn-bench" 127.0.0.1 "$port" flood --count "$count" --rate "$2" --source-port $((port + 1)) >/dev/null
  # Read what is still queued: the count stops moving.
  after=$(received)
  for _ in $(seq 1 50); do
    sleep 0.2
    local now; now=$(received)
    [ "$now" = "$after" ] && break
    after=$now
  done
  awk -v label="$1" -v sent="$count" -v got="$((after - before))" -v rate="$2" \
    'BEGIN { printf "%-8s %6d/s  sent %8d  read %8d  lost %5.1f%%\n", label, rate, sent, got, 100 * (sent - got) / sent }'
}

