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
port=${PORT:-27990}
servers=${SERVERS:-74000}
only=${ONLY:-"quiet chunk churn trickle http4 ctl1 json4"}
source "$root/bench/doors-common.sh"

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
