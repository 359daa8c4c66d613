#!/usr/bin/env bash
# Runs, under a steady rate of heartbeats, each kind of work that once grew
# with a list or a table, and prints for each: the share of datagrams the
# master never read, the longest pass of its loop (its own counter; older
# masters do not keep one), the longest a query waited for its answer (a
# query every 100 ms, counted among the datagrams read), and what the
# work's clients got.
#
#   bench/run-budget.sh                                   # this build
#   MASTER=/path/to/older/kalvorn bench/run-budget.sh     # another master
#   ONLY="why bans" bench/run-budget.sh                   # some of them
#   MASTER_CPUS=12,13 taskset -c 0-11 bench/run-budget.sh # master pinned apart
#
# Scenarios: quiet (74,000 listed, no work: the heartbeats' own passes),
# why (74,000 listed, 200,000 pending, 4 clients looping /why),
# bans (65,536 run-time bans, clients looping /status.json and `bans`),
# names (1,000 BAN_NAME patterns without a three-letter literal run, 74,000
# listed, SIGHUP with one more every 2 s), churn (300 addresses opening
# 18,000 HTTP connections a second, a scraper from its own address), readers
# (two slow readers of /servers.json at 5,000 listed, then a server
# verified: how long until every list answer has it), snapshot (1,000,000
# listed, `list` in a loop), watches (74,000 listed, `list` in a loop, the
# slowest of 20 `status` answers), save100k and save262k (a state save
# while heartbeats come; one falls due 60 s after start).
# RATE (default 30000) heartbeats a second for SECONDS_EACH (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${PORT:-28090}
servers=74000
only=${ONLY:-"quiet why bans names churn readers snapshot watches save100k save262k"}
source "$root/bench/doors-common.sh"

wanted() { [[ " $only " == *" $1 "* ]]; }

# The longest pass the master has counted, in ms.
longest() {
  local text
  text=$("$ctl" --socket "$work/kalvorn.ctl" stats --prometheus 2>/dev/null || true)
  awk '$1 == "kalvorn_loop_longest_pass_seconds" { printf "%.1f ms\n", $2 * 1000; found = 1 }
       END { if (!found) print "not kept" }' <<<"$text"
}

# Heartbeats as flood() sends them, and meanwhile a query every 100 ms
# from an age client, whose longest wait report() shows with the longest
# pass before and after.
flood_aged() {  # label rate
  at_start=$(longest)
  python3 "$clients" ages "$port" "$seconds" > "$work/ages" &
  local ager=$!
  flood "$@"
  wait "$ager" || true
}

report() {  # label
  echo "$1: longest pass $(longest) ($at_start before the heartbeats); a query waited at most $(cat "$work/ages" 2>/dev/null) ms"
}

# Servers in every list answer: /servers.json and list --json.
listed_everywhere() {
  local a b
  a=$( (curl -s --max-time 5 "http://127.0.0.1:$http/servers.json" || true) | grep -o '"name":' | wc -l)
  b=$( ("$ctl" --socket "$work/kalvorn.ctl" list --json 2>/dev/null || true) | grep -o '"name":' | wc -l)
  echo $((a < b ? a : b))
}

# A server admitted from the port PORT + offset, and the seconds until
# every list answer has it (20 at most).
admit_until_listed() {  # offset
  local was t0
  was=$(listed_everywhere)
  t0=$(date +%s.%N)
  "$build/kalvorn-bench" 127.0.0.1 "$port" admit -n 1 --source-port $((port + $1)) >/dev/null || true
  until [ "$(listed_everywhere)" -gt "$was" ]; do
    awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { exit !(b - a > 20) }' && break
    sleep 0.05
  done
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f\n", b - a }'
}

bans_file() {  # count
  awk -v n="$1" 'BEGIN { print "kalvorn-bans 1"
    for (i = 0; i < n; i++) printf "address\t10.%d.%d.%d\t1700000000\tspam\n", 100 + int(i / 65536), int(i / 256) % 256, i % 256
    print "end" }' > "$work/kalvorn.bans"
}

# BAN_NAME lines with no three-letter literal run that no listed name matches.
name_patterns() {  # count
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++)
    printf "BAN_NAME: *%c?%c*%c?\n", 97 + i % 26, 97 + int(i / 26) % 26, 65 + int(i / 676) }'
}

echo "master: $master; $seconds s a scenario at $rate heartbeats a second"
if wanted quiet; then
  start 74000
  flood_aged quiet "$rate"
  report quiet
  stop
fi
if wanted why; then
  start 74000
  "$build/kalvorn-bench" 127.0.0.1 "$port" flood --count 200000 --source-port $((port + 3)) >/dev/null
  for _ in 1 2 3 4; do python3 "$clients" http "$http" "$((seconds + 5))" "/why?address=10.0.1.1" & helpers+=($!); done
  sleep 1
  flood_aged why "$rate"
  report why
  stop
fi
if wanted bans; then
  bans_file 65536
  start 0
  python3 "$clients" http "$http" "$((seconds + 5))" /status.json & helpers+=($!)
  python3 "$clients" ctl "$work/kalvorn.ctl" "$((seconds + 5))" bans & helpers+=($!)
  sleep 1
  flood_aged bans "$rate"
  report bans
  stop
  rm -f "$work/kalvorn.bans"
fi
if wanted names; then
  EXTRA_CONFIG=$(name_patterns 1000) start 74000
  (for n in 1 2 3 4 5; do
    sleep 2
    echo "BAN_NAME: *1?3?$n" >> "$work/KALVORN.CFG"
    kill -HUP "$pid"
  done) & helpers+=($!)
  flood_aged names "$rate"
  report names
  stop
fi
if wanted churn; then
  start 0
  "$build/bench/http-churn" "$http" "$((seconds + 4))" --rate 18000 > "$work/churned" &
  churner=$!
  sleep 1
  flood_aged churn "$rate"
  wait "$churner" || true
  cat "$work/churned"
  report churn
  stop
fi
if wanted readers; then
  # As the e2e test: one reader holds a list, a server comes, a second
  # holds the list with it; then the server timed.
  servers=5000 start 5000
  python3 "$clients" slow "$http" "$((seconds + 5))" & helpers+=($!)
  sleep 1
  admit_until_listed 4 >/dev/null
  python3 "$clients" slow "$http" "$((seconds + 5))" & helpers+=($!)
  (sleep 2
  echo "readers: a verified server in every list answer after $(admit_until_listed 5) s") &
  announcer=$!
  flood_aged readers "$rate"
  wait "$announcer" || true
  report readers
  stop
fi
if wanted snapshot; then
  servers=1000000 start 1000000
  python3 "$clients" ctl "$work/kalvorn.ctl" "$((seconds + 5))" & helpers+=($!)
  sleep 1
  flood_aged snapshot "$rate"
  report snapshot
  stop
fi
if wanted watches; then
  start 74000
  python3 "$clients" ctl "$work/kalvorn.ctl" "$((seconds + 5))" & helpers+=($!)
  (sleep 1
  slowest=0
  for _ in $(seq 1 20); do
    t0=$(date +%s%N)
    "$ctl" --socket "$work/kalvorn.ctl" status >/dev/null 2>&1 || true
    took=$((($(date +%s%N) - t0) / 1000000))
    [ "$took" -gt "$slowest" ] && slowest=$took
    sleep 0.2
  done
  echo "watches: the slowest of 20 status answers while list is written: $slowest ms") &
  watcher=$!
  flood_aged watches "$rate"
  wait "$watcher" || true
  report watches
  stop
fi
for size in 100000 262144; do
  label=save100k; [ "$size" = 262144 ] && label=save262k
  wanted "$label" || continue
  servers=$size start "$size"
  # A change for the save to write: one server more.
  "$build/kalvorn-bench" 127.0.0.1 "$port" admit -n 1 --source-port $((port + 4)) >/dev/null || true
  seconds=70 flood_aged "$label" "$rate"
  report "$label"
  stop
done
