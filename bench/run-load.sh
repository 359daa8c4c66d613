#!/usr/bin/env bash
# Runs the same load against the floor (udp-floor) and the master, one after
# the other on loopback, for each list size, and prints one table.
#
#   bench/run-load.sh            # N = 1,000, 10,000 and 100,000
#   SIZES="1000" bench/run-load.sh
#   MASTER=/other/build/kalvorn bench/run-load.sh   # another build of the master
#
# Writes the rows to docs/performance.csv (OUT=...) and draws
# docs/performance.svg from them. Needs a release build (cmake --preset
# release && cmake --build --preset release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
out=${OUT:-$root/docs/performance.csv}
sizes=${SIZES:-"1000 10000 100000"}
port=${PORT:-27990}
tool="$build/kalvorn-bench"
master=${MASTER:-$build/kalvorn}
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # target
  if [ "$1" = floor ]; then
    "$build/bench/udp-floor" "$port" &
  elif [ "$1" = batch ]; then
    "$build/bench/udp-floor" "$port" --batch &
  else
    # The defaults of the configuration, file logging on; echo off.
    printf 'DEFAULT_PORT: %s\n' "$port" > "$work/KALVORN.CFG"
    (cd "$work" && exec "$master" </dev/null >/dev/null) &
  fi
  pid=$!
  sleep 0.3
}

stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  rm -f "$work/kalvorn.state"
}

queries_for() {  # n: fewer replies for longer lists, each up to 255 packets
  if [ "$1" -le 1000 ]; then echo 500; elif [ "$1" -le 10000 ]; then echo 100; else echo 20; fi
}

refreshes_for() {  # n: five rounds, at least 50,000 and at most 500,000 heartbeats
  local c=$(( $1 * 5 ))
  [ "$c" -lt 50000 ] && c=50000
  [ "$c" -gt 500000 ] && c=500000
  echo "$c"
}

echo "target,scenario,n,ops,seconds,ops_per_sec,cpu_us_per_op,rss_kb,drops,ok,note" > "$out"
run() {  # target n scenario options...
  local target=$1 n=$2 scenario=$3
  shift 3
  "$tool" 127.0.0.1 "$port" "$scenario" -n "$n" --pid "$pid" --csv --source-port $((port + 1)) "$@" |
    tail -n +2 | sed "s/^/$target,/" >> "$out" || true
}

for target in ${TARGETS:-floor batch master}; do
  for n in $sizes; do
    start "$target"
    run "$target" "$n" admit
    run "$target" "$n" refresh --rate 50000 --count "$(refreshes_for "$n")"
    run "$target" "$n" query --count "$(queries_for "$n")"
    stop
  done
done

# The master alone: ten seconds of 50,000 heartbeats a second, and a
# million forged heartbeats that are never answered.
start master
setup=$(wc -l < "$out")
run master 10000 admit
sed -i "$((setup + 1))s/,admit,/,admit-setup,/" "$out"
run master 10000 sustained --rate 50000 --count 500000
run master 1000000 flood --rate 200000 --count 1000000
stop
sed -i 's/,sustained,/,refresh-10s,/' "$out"

awk -F, '
  NR == 1 { next }
  { key = $2 "," $3; cpu[$1 "," key] = $7; drops[$1 "," key] = $9; rss[$1 "," key] = $8
    if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END {
    printf "%-12s %8s %13s %12s %7s %12s %7s %7s %10s\n", "scenario", "N", "master us/op", "floor us/op", "ratio", "batch us/op", "ratio", "drops", "memory kB"
    for (i = 1; i <= k; i++) {
      split(order[i], p, ",")
      m = cpu["master," order[i]]; f = cpu["floor," order[i]]; b = cpu["batch," order[i]]
      ratio = (f > 0 && m != "") ? sprintf("%.2f", m / f) : "-"
      ratioBatch = (b > 0 && m != "") ? sprintf("%.2f", m / b) : "-"
      printf "%-12s %8s %13s %12s %7s %12s %7s %7s %10s\n", p[1], p[2], m, (f == "" ? "-" : f), ratio, (b == "" ? "-" : b), ratioBatch, drops["master," order[i]], rss["master," order[i]]
    }
  }' "$out"

if command -v python3 >/dev/null; then
  python3 "$root/bench/plot.py" "$out" "${out%.csv}.svg"
fi
