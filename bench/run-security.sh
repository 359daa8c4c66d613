#!/usr/bin/env bash
# Runs the hostile scenarios of docs/security.md against a master on
# loopback and prints one line each: what the attacker tried, and what the
# master let through.
#
#   bench/run-security.sh                                   # this build
#   MASTER=/path/to/older/kalvorn bench/run-security.sh     # another master
#   ONLY="rotate guess" bench/run-security.sh               # some of them
#
# Needs a release build (cmake --preset release && cmake --build --preset
# release). Every master runs in a scratch folder with file logging on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
master=${MASTER:-$build/kalvorn}
tool="$build/kalvorn-bench"
query="$build/kalvorn-query"
port=${PORT:-27970}
only=${ONLY:-"rotate rotate32 guess crowd silent bans output"}
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # configuration lines
  rm -f "$work"/log2.txt "$work"/kalvorn.state
  printf 'DEFAULT_PORT: %s\n%s' "$port" "$1" > "$work/KALVORN.CFG"
  (cd "$work" && exec "$master" </dev/null >/dev/null) &
  pid=$!
  # Serving once a query is answered.
  for _ in $(seq 1 100); do
    "$query" --timeout 100 "127.0.0.1:$port" >/dev/null 2>&1 && return
    sleep 0.1
  done
}

stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

bench() {  # scenario options...
  "$tool" 127.0.0.1 "$port" "$@" --pid "$pid" --source-port $((port + 1))
}

wanted() { [[ " $only " == *" $1 "* ]]; }

for prefix in 24 32; do
  name=rotate; [ "$prefix" = 32 ] && name=rotate32
  if wanted "$name"; then
    echo "== $name: 3 rounds over 1,000,000 forged sources, budget 65536 bytes + 1024 a second, /$prefix"
    start $'REPLY_BURST: 65536\nREPLY_RATE: 1024\nREPLY_PREFIX: '"$prefix"$'\n'
    bench admit -n 10 | tail -1
    bench rotate --count 1000000 --budget-burst 65536 --budget-rate 1024 || true
    stop
  fi
done

if wanted guess; then
  echo "== guess: a blind guesser for 20 s"
  start ""
  bench guess --seconds 20 || true
  sleep 0.5
  checked=$(grep -c "Wrong verification key sent by server: 127.49.0.1:" "$work/log2.txt" || true)
  echo "guesses the master checked: $checked"
  stop
fi

if wanted crowd; then
  # At the rate the master takes without the kernel dropping datagrams, and
  # as fast as the load tool can send.
  for rate in ${CROWD_RATES:-60000 0}; do
    for delay in 300 2000; do
      echo "== crowd: 1,000,000 forged heartbeats at ${rate/#0/full} rate, 300 genuine servers answering after $delay ms"
      start ""
      bench crowd --count 1000000 --genuine 300 --delay "$delay" --rate "$rate" || true
      stop
    done
  done
fi

if wanted silent; then
  echo "== silent: 10,000 queries a second that are sent nothing, 74,000 listed; junk as the baseline"
  start ""
  bench admit -n 74000 | tail -1
  bench junk --rate 10000 --count 100000 --genuine 300 || true
  bench silent --rate 10000 --count 100000 --genuine 300 || true
  stop
fi

if wanted bans; then
  echo "== bans: start-up with 100,000 ban patterns"
  patterns=$(awk 'BEGIN { for (i = 0; i < 100000; i++) printf "BAN_ADDRESS: 10.%d.%d.%d\n", int(i / 65536), int(i / 256) % 256, i % 256 }')
  t0=$(date +%s.%N)
  start "$patterns"$'\n'
  t1=$(date +%s.%N)
  echo "serving after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
  stop
fi

if wanted output; then
  echo "== output: a flood of 2,000,000 forged heartbeats with the echo on; what log2.txt and standard output grow by"
  rm -f "$work"/log2.txt "$work"/kalvorn.state
  printf 'DEFAULT_PORT: %s\nECHO_FILE: 1\n' "$port" > "$work/KALVORN.CFG"
  (cd "$work" && exec "$master" </dev/null >"$work/stdout.txt") &
  pid=$!
  sleep 0.5
  base_log=$(stat -c %s "$work/log2.txt"); base_out=$(stat -c %s "$work/stdout.txt")
  "$tool" 127.0.0.1 "$port" flood --count 2000000 --source-port $((port + 1)) >/dev/null &
  flooder=$!
  max_log=0; max_out=0; last_log=$base_log; last_out=$base_out
  for second in $(seq 1 12); do
    sleep 1
    now_log=$(stat -c %s "$work/log2.txt"); now_out=$(stat -c %s "$work/stdout.txt")
    if [ "$second" = 1 ]; then
      echo "first second (the bursts): log2.txt $((now_log - last_log)) bytes, standard output $((now_out - last_out)) bytes"
    else
      [ $((now_log - last_log)) -gt $max_log ] && max_log=$((now_log - last_log))
      [ $((now_out - last_out)) -gt $max_out ] && max_out=$((now_out - last_out))
    fi
    last_log=$now_log; last_out=$now_out
  done
  wait "$flooder" || true
  echo "most in any later second: log2.txt $max_log bytes, standard output $max_out bytes"
  stop

  echo "== stalled: standard output a pipe nobody reads; the time from SIGTERM to exit"
  mkfifo "$work/stalled"
  sleep 600 < "$work/stalled" &
  holder=$!
  printf 'DEFAULT_PORT: %s\nECHO_FILE: 1\n' "$port" > "$work/KALVORN.CFG"
  (cd "$work" && exec "$master" </dev/null >"$work/stalled") &
  pid=$!
  sleep 0.5
  "$tool" 127.0.0.1 "$port" flood --count 200000 --rate 50000 --source-port $((port + 1)) >/dev/null || true
  answered=$("$query" --timeout 1000 "127.0.0.1:$port" >/dev/null 2>&1 && echo yes || echo no)
  t0=$(date +%s.%N)
  kill -TERM "$pid"
  for _ in $(seq 1 500); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
  t1=$(date +%s.%N)
  alive=$(kill -0 "$pid" 2>/dev/null && echo "still running" || echo "ended")
  echo "answering with the pipe full: $answered; after SIGTERM: $alive in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') s"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  kill "$holder" 2>/dev/null || true
fi
