#!/usr/bin/env bash
# The master's CPU per datagram with its control socket and HTTP listener
# off, on but idle, scraped once a second, with the status page's requests
# refreshed once a second, and held by a thousand idle HTTP connections plus
# one that sends a byte a second; each under the same
# refresh load, in one run, rounds interleaved against the machine's noise.
#
#   bench/run-remote.sh              # ROUNDS=3, N=1000, COUNT=300000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
rounds=${ROUNDS:-3}
n=${N:-1000}
count=${COUNT:-300000}
port=${PORT:-27970}
http=$((port + 5))
work=$(mktemp -d)
pid=""
helper=""
cleanup() {
  [ -n "$helper" ] && kill "$helper" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # control socket path, metrics port
  printf 'DEFAULT_PORT: %s\nCONTROL_SOCKET: %s\nMETRICS_PORT: %s\n' "$port" "$1" "$2" > "$work/KALVORN.CFG"
  (cd "$work" && exec "$build/kalvorn" </dev/null >/dev/null) &
  pid=$!
  sleep 0.3
}

stop() {
  [ -n "$helper" ] && { kill "$helper" 2>/dev/null || true; wait "$helper" 2>/dev/null || true; }
  helper=""
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  rm -f "$work/kalvorn.state"
}

measure() {  # label
  "$build/kalvorn-bench" 127.0.0.1 "$port" admit -n "$n" --pid "$pid" --source-port $((port + 1)) >/dev/null
  "$build/kalvorn-bench" 127.0.0.1 "$port" refresh -n "$n" --count "$count" --pid "$pid" --csv \
    --source-port $((port + 1)) | tail -n 1 | awk -F, -v label="$1" '{ print label "," $6 }'
}

echo "setting,cpu_us_per_heartbeat"
for _ in $(seq "$rounds"); do
  start "" 0; measure off; stop
  start kalvorn.ctl "$http"; measure idle; stop
  start kalvorn.ctl "$http"
  python3 "$root/bench/remote_clients.py" scrape "$http" 120 & helper=$!
  measure scraped; stop
  start kalvorn.ctl "$http"
  python3 "$root/bench/remote_clients.py" page "$http" 120 & helper=$!
  measure page; stop
  start kalvorn.ctl "$http"
  python3 "$root/bench/remote_clients.py" crowd "$http" 120 & helper=$!
  sleep 0.5
  measure crowded
  curl -s -o /dev/null -w '' "http://127.0.0.1:$http/metrics" --interface 127.0.0.4 --max-time 2 || echo "crowded: /metrics from another address failed" >&2
  stop
done
