#!/usr/bin/env bash
# Runs the same load against the floors (udp-floor) and the master on
# loopback, for each list size, and prints one table.
#
#   bench/run-load.sh            # N = 1,000, 10,000 and 100,000
#   SIZES="1000" bench/run-load.sh
#   MASTER=/other/build/kalvorn bench/run-load.sh   # another build of the master
#   BEFORE=/old/build/kalvorn TARGETS="batch master before" bench/run-load.sh
#   PACKET_SIZE=1400 TARGETS="segment master" SCENARIOS=query ALONE=0 bench/run-load.sh
#
# TARGETS: floor (one call a packet), batch (sendmmsg), segment
# (UDP_SEGMENT), master and before (the build BEFORE names, beside the
# master). SCENARIOS: which of admit, refresh and query to measure (the
# servers are admitted in every run; unmeasured, as fast as they can be).
# ALONE=0 leaves out the master's own runs at the end. TARGET_CPUS and
# CLIENT_CPUS (taskset lists, unset: any CPU) keep the target and the load
# tool on CPUs of their own, apart from each other and from other work.
#
# How it measures: the CPU time of the serving process (all threads, from
# /proc/PID/task/*/schedstat) over each cell's operations, each request
# sent only once the process sleeps again (kalvorn-bench --lockstep), so
# that every target pays one wakeup a request whatever its speed or the
# machine's load, and the client never sleeps while a reply arrives, so
# that no packet pays for waking it. A cell is hundreds of milliseconds of
# the master's CPU. ROUNDS rounds (3 unless told), each starting every
# target afresh, in an order that turns by one each round; the table
# holds each cell's median, with its lowest and highest.
#
# Writes the medians to docs/performance.csv (OUT=...), every round's row
# beside it (...-rounds.csv in the work directory, kept with KEEP_ROUNDS=file),
# and draws docs/performance.svg. Needs a release build (cmake --preset
# release && cmake --build --preset release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
out=${OUT:-$root/docs/performance.csv}
sizes=${SIZES:-"1000 10000 100000"}
port=${PORT:-27990}
packet=${PACKET_SIZE:-512}
scenarios=${SCENARIOS:-"admit refresh query"}
rounds=${ROUNDS:-3}
read -r -a targets <<< "${TARGETS:-floor batch segment master}"
tool="$build/kalvorn-bench"
pin_target=() pin_client=()
[ -n "${TARGET_CPUS:-}" ] && pin_target=(taskset -c "$TARGET_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && pin_client=(taskset -c "$CLIENT_CPUS")
master=${MASTER:-$build/kalvorn}
work=$(mktemp -d)
rows="$work/rounds.csv"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # target
  case "$1" in
    floor) "${pin_target[@]}" "$build/bench/udp-floor" "$port" --packet-size "$packet" & ;;
    batch) "${pin_target[@]}" "$build/bench/udp-floor" "$port" --batch --packet-size "$packet" & ;;
    segment) "${pin_target[@]}" "$build/bench/udp-floor" "$port" --segment --packet-size "$packet" & ;;
    *)
      local binary=$master
      [ "$1" = before ] && binary=${BEFORE:?BEFORE names the build the target before runs}
      # The defaults of the configuration, file logging on; echo off.
      # A directory of its own each start: no log or state of a run before.
      rm -rf "$work/run" && mkdir "$work/run"
      printf 'DEFAULT_PORT: %s\nPACKET_SIZE: %s\n' "$port" "$packet" > "$work/run/KALVORN.CFG"
      (cd "$work/run" && exec "${pin_target[@]}" "$binary" </dev/null >/dev/null) &
      ;;
  esac
  pid=$!
  sleep 0.3
}

stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

queries_for() {  # n: hundreds of milliseconds of the master's CPU a cell
  if [ "$1" -le 1000 ]; then echo 4000; elif [ "$1" -le 10000 ]; then echo 1500; else echo 1000; fi
}

refreshes_for() {  # n: at least 50,000 heartbeats, at most 100,000
  local c=$1
  [ "$c" -lt 50000 ] && c=50000
  [ "$c" -gt 100000 ] && c=100000
  echo "$c"
}

echo "target,round,scenario,n,ops,seconds,ops_per_sec,cpu_us_per_op,rss_kb,drops,ok,note" > "$rows"
run() {  # target round n scenario options...
  local target=$1 round=$2 n=$3 scenario=$4
  shift 4
  local measured="$rows"
  [ "$scenario" = admit-unmeasured ] && scenario=admit measured=/dev/null
  "${pin_client[@]}" "$tool" 127.0.0.1 "$port" "$scenario" -n "$n" --pid "$pid" --csv --source-port $((port + 1)) "$@" |
    tail -n +2 | sed "s/^/$target,$round,/" >> "$measured" || true
}

for n in $sizes; do
  for ((round = 1; round <= rounds; round++)); do
    for ((k = 0; k < ${#targets[@]}; k++)); do
      target=${targets[$(((k + round - 1) % ${#targets[@]}))]}
      start "$target"
      # The admission lists the servers; measured only when asked for, as
      # in lockstep it is most of a run's time.
      case " $scenarios " in
        *" admit "*) run "$target" "$round" "$n" admit --lockstep ;;
        *) run "$target" "$round" "$n" admit-unmeasured ;;
      esac
      case " $scenarios " in *" refresh "*)
        run "$target" "$round" "$n" refresh --lockstep --count "$(refreshes_for "$n")" ;;
      esac
      case " $scenarios " in *" query "*)
        run "$target" "$round" "$n" query --lockstep --count "$(queries_for "$n")" ;;
      esac
      stop
    done
  done
done

# The master alone: ten seconds of 50,000 heartbeats a second, and a
# million forged heartbeats that are never answered.
if [ "${ALONE:-1}" = 1 ]; then
  start master
  run master 1 10000 admit --lockstep
  run master 1 10000 sustained --rate 50000 --count 500000
  run master 1 1000000 flood --rate 200000 --count 1000000
  stop
  # Their rows come after the table's, under names of their own.
  setup=$(grep -c '' "$rows")
  sed -i "$((setup - 2))s/,admit,/,admit-setup,/; s/,sustained,/,refresh-10s,/" "$rows"
fi

[ -n "${KEEP_ROUNDS:-}" ] && cp "$rows" "$KEEP_ROUNDS"
python3 "$root/bench/rounds.py" "$rows" "$out"
python3 "$root/bench/plot.py" "$out" "${out%.csv}.svg"
