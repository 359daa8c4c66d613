#!/usr/bin/env bash
# Runs the same load against the floor (udp-floor) and the master, one after
# the other on loopback, for each list size, and prints one table.
#
#   bench/run-load.sh            # N = 1,000, 10,000 and 100,000
#   SIZES="1000" bench/run-load.sh
#   MASTER=/other/build/kalvorn bench/run-load.sh   # another build of the master
#   PACKET_SIZE=1400 TARGETS="segment master" SCENARIOS=query ALONE=0 bench/run-load.sh
#
# TARGETS: floor (one call a packet), batch (sendmmsg), segment
# (UDP_SEGMENT) and master. SCENARIOS: which of refresh and query to run
# after the admission, which always runs (it lists the servers). ALONE=0
# leaves out the master's own runs at the end.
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
packet=${PACKET_SIZE:-512}
scenarios=${SCENARIOS:-"refresh query"}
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
    "$build/bench/udp-floor" "$port" --packet-size "$packet" &
  elif [ "$1" = batch ]; then
    "$build/bench/udp-floor" "$port" --batch --packet-size "$packet" &
  elif [ "$1" = segment ]; then
    "$build/bench/udp-floor" "$port" --segment --packet-size "$packet" &
  else
    # The defaults of the configuration, file logging on; echo off.
    printf 'DEFAULT_PORT: %s\nPACKET_SIZE: %s\n' "$port" "$packet" > "$work/KALVORN.CFG"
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
  if [ "$1" -le 1000 ]; then echo 500; elif [ "$1" -le 10000 ]; then echo 100; else echo 50; fi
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

for target in ${TARGETS:-floor batch segment master}; do
  for n in $sizes; do
    start "$target"
    run "$target" "$n" admit
    case " $scenarios " in *" refresh "*)
      run "$target" "$n" refresh --rate 50000 --count "$(refreshes_for "$n")" ;;
    esac
    case " $scenarios " in *" query "*)
      run "$target" "$n" query --count "$(queries_for "$n")" ;;
    esac
    stop
  done
done

# The master alone: ten seconds of 50,000 heartbeats a second, and a
# million forged heartbeats that are never answered.
if [ "${ALONE:-1}" = 1 ]; then
start master
setup=$(wc -l < "$out")
run master 10000 admit
sed -i "$((setup + 1))s/,admit,/,admit-setup,/" "$out"
run master 10000 sustained --rate 50000 --count 500000
run master 1000000 flood --rate 200000 --count 1000000
stop
sed -i 's/,sustained,/,refresh-10s,/' "$out"
fi

awk -F, '
  NR == 1 { next }
  { key = $2 "," $3; cpu[$1 "," key] = $7; drops[$1 "," key] = $9; rss[$1 "," key] = $8
    if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END {
    printf "%-12s %8s %13s %12s %7s %12s %7s %12s %7s %7s %10s\n", "scenario", "N", "master us/op", "floor us/op", "ratio", "batch us/op", "ratio", "segm. us/op", "ratio", "drops", "memory kB"
    for (i = 1; i <= k; i++) {
      split(order[i], p, ",")
      m = cpu["master," order[i]]; f = cpu["floor," order[i]]; b = cpu["batch," order[i]]; g = cpu["segment," order[i]]
      ratio = (f > 0 && m != "") ? sprintf("%.2f", m / f) : "-"
      ratioBatch = (b > 0 && m != "") ? sprintf("%.2f", m / b) : "-"
      ratioSegment = (g > 0 && m != "") ? sprintf("%.2f", m / g) : "-"
      printf "%-12s %8s %13s %12s %7s %12s %7s %12s %7s %7s %10s\n", p[1], p[2], m, (f == "" ? "-" : f), ratio, (b == "" ? "-" : b), ratioBatch, (g == "" ? "-" : g), ratioSegment, drops["master," order[i]], rss["master," order[i]]
    }
  }' "$out"

if command -v python3 >/dev/null; then
  python3 "$root/bench/plot.py" "$out" "${out%.csv}.svg"
fi
