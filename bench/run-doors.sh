#!/usr/bin/env bash
# Leans on the master's HTTP listener and control socket while game
# servers heartbeat at a steady rate, and prints for each scenario the share
# of datagrams the master never read (lost in the kernel while it was busy
# elsewhere) and what the door's clients got.
#
#   bench/run-doors.sh                                 # this build
#   MASTER=/path/to/older/kalvorn bench/run-doors.sh   # another master
#   ONLY="http4 ctl1" bench/run-doors.sh               # some of them
#
# Scenarios: quiet (no door used), chunk (an endless chunk line every 10 s,
# at 90,000 datagrams a second), churn (300 addresses opening CHURN_RATE
# connections a second, default 18000, each sending a whole request when
# CHURN_ASK=--ask, and a scraper from its own address), trickle (16 addresses x 16 slow
# connections, and a scraper from another address), http4 (four clients
# looping GET /servers.json), ctl1 (one client looping `list`), json4 (four
# clients looping `list --json`). The list scenarios list SERVERS servers
# (default 74,000) with 31-character names that all need escaping in JSON.
# RATE (default 30000) heartbeats a second for SECONDS (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
master=${MASTER:-$build/kalvorn}
ctl="$build/kalvorn-ctl"
clients="$root/bench/doors_clients.py"
port=${PORT:-27990}
http=$((port + 2))
rate=${RATE:-30000}
seconds=${SECONDS_EACH:-10}
servers=${SERVERS:-74000}
only=${ONLY:-"quiet chunk churn trickle http4 ctl1 json4"}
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
  printf 'DEFAULT_PORT: %s\nMETRICS_PORT: %s\nCONTROL_SOCKET: kalvorn.ctl\nTIMEOUT: 600\n' "$port" "$http" \
    > "$work/KALVORN.CFG"
  (cd "$work" && exec "$master" </dev/null >/dev/null 2>&1) &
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

wanted() { [[ " $only " == *" $1 "* ]]; }

echo "master: $master; $seconds s a scenario"
if wanted quiet; then start "$servers"; flood quiet "$rate"; flood quiet 90000; stop; fi
if wanted chunk; then
  start 0
  python3 "$clients" chunk "$http" "$((seconds + 5))" & helpers+=($!)
  flood chunk 90000
  stop
fi
if wanted churn; then
  # Connections from 300 addresses at CHURN_RATE a second (default 18000),
  # and a scraper from its own address with a fresh connection a scrape.
  start 0
  "$build/bench/http-churn" "$http" "$((seconds + 4))" --rate "${CHURN_RATE:-18000}" ${CHURN_ASK:-} > "$work/churned" &
  churner=$!
  sleep 1
  flood churn "$rate"
  wait "$churner" || true
  cat "$work/churned"
  stop
fi
if wanted trickle; then
  start 0
  python3 "$clients" trickle "$http" "$((seconds + 25))" & helpers+=($!)
  sleep 3
  python3 "$clients" scraper "$http" 20 > "$work/scraped" & scraper=$!
  flood trickle "$rate"
  wait "$scraper" || true
  echo "trickle: a scraper from another address answered $(cat "$work/scraped") times in 20 s"
  stop
fi
for scenario in http4 ctl1 json4; do
  wanted "$scenario" || continue
  start "$servers"
  case $scenario in
    http4) for _ in 1 2 3 4; do python3 "$clients" http "$http" "$((seconds + 5))" & helpers+=($!); done ;;
    ctl1) python3 "$clients" ctl "$work/kalvorn.ctl" "$((seconds + 5))" & helpers+=($!) ;;
    json4) for _ in 1 2 3 4; do python3 "$clients" ctl "$work/kalvorn.ctl" "$((seconds + 5))" --json & helpers+=($!); done ;;
  esac
  sleep 1
  flood "$scenario" "$rate"
  echo "$scenario: the master's resident memory at the end: $(awk '/VmRSS/ { print $2 " kB" }' /proc/$pid/status), peak $(awk '/VmHWM/ { print $2 " kB" }' /proc/$pid/status)"
  stop
done
