#!/usr/bin/env bash
# Three masters and one redis-server on loopback: how fast a server
# announced to one is listed by the others, what a killed master leaves
# behind, what the cluster costs a heartbeat, and the same across a link
# that adds 40 ms each way and is cut for 30 s; a master joining a store
# that holds 10,000, 74,000 and 262,144 servers heard over TIMEOUT, and
# one joining 74,000 while its own servers heartbeat 30,000 times a second; how
# long a ban or a removal given on one master takes to hold on the others;
# how soon a master killed is seen gone, and one that quits seen left; and
# the store's primary, behind three sentinels, killed with SIGKILL or
# stopped for 20 s under load (bench/store_failover.py).
#
#   bench/run-cluster.sh                      # everything
#   ONLY="converge cost" bench/run-cluster.sh # some of it
#
# Needs a release build, redis-server and redis-sentinel
# (scripts/install-deps.sh --test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
master=${MASTER:-$build/kalvorn}
ctl="$build/kalvorn-ctl"
clients="$root/bench/cluster_clients.py"
base=${PORT:-27400}
store_port=$((base + 90))
only=${ONLY:-"converge failover cost sites join join-load moderation health failover-kill failover-stop"}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wanted() { [[ " $only " == *" $1 "* ]]; }

start_store() {
  mkdir -p "$work/store"
  redis-server --port "$store_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work/store" \
    --daemonize no --loglevel warning >/dev/null &
  store=$!
  pids+=("$store")
  for _ in $(seq 1 100); do redis-cli -p "$store_port" ping >/dev/null 2>&1 && return; sleep 0.05; done
}

start_master() {  # node udp-port store-address [more configuration]
  mkdir -p "$work/$1"
  rm -f "$work/$1"/kalvorn.state "$work/$1"/log2.txt
  printf 'DEFAULT_PORT: %s\nCLUSTER_STORE: %s\nCLUSTER_NODE: %s\n%s' "$2" "$3" "$1" "${4:-}" > "$work/$1/KALVORN.CFG"
  (cd "$work/$1" && exec "$master" </dev/null >/dev/null 2>&1) &
  pids+=($!)
  eval "pid_$1=$!"
  for _ in $(seq 1 200); do
    "$ctl" --socket "$work/$1/kalvorn.ctl" status 2>/dev/null | grep -q "following\|catching up\|^port" && return
    sleep 0.05
  done
}

wait_following() {  # node
  for _ in $(seq 1 400); do
    "$ctl" --socket "$work/$1/kalvorn.ctl" status 2>/dev/null | grep -q ", following" && return
    sleep 0.05
  done
  echo "$1 never followed the store" >&2
}

stop_all() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

if wanted converge; then
  echo "== convergence: 1,000 servers announced to a, listed by b and c (all on loopback)"
  start_store
  for n in a b c; do start_master "$n" $((base + ${#pids[@]} * 2)) "127.0.0.1:$store_port"; done
  for n in a b c; do wait_following "$n"; done
  python3 "$clients" converge "$(grep DEFAULT_PORT "$work/a/KALVORN.CFG" | cut -d' ' -f2)" 1000 \
    "$work/b/kalvorn.ctl" "$work/c/kalvorn.ctl"
  stop_all
fi

if wanted failover; then
  echo "== failover: a killed with SIGKILL; how long b keeps its servers (TIMEOUT 10)"
  start_store
  start_master a $((base + 20)) "127.0.0.1:$store_port" $'TIMEOUT: 10\n'
  start_master b $((base + 22)) "127.0.0.1:$store_port" $'TIMEOUT: 10\n'
  wait_following a; wait_following b
  python3 "$clients" converge $((base + 20)) 100 "$work/b/kalvorn.ctl" >/dev/null
  kill -9 "$pid_a"
  killed=$(date +%s.%N)
  echo "b lists right after: $(python3 "$clients" listed "$work/b/kalvorn.ctl" cv)"
  # A query makes b drop what has timed out.
  while [ "$(python3 "$clients" listed "$work/b/kalvorn.ctl" cv)" != 0 ]; do
    "$build/kalvorn-query" --timeout 200 "127.0.0.1:$((base + 22))" >/dev/null 2>&1 || true
    sleep 0.2
  done
  awk -v a="$killed" -v b="$(date +%s.%N)" 'BEGIN { printf "b dropped them %.1f s after a was killed\n", b - a }'
  stop_all
fi

if wanted cost; then
  echo "== cost: CPU per heartbeat, cluster off and on (mean of ${ROUNDS:-3} interleaved rounds, each round shown), and store operations"
  start_store
  for n in 10000 100000; do
    for round in $(seq 1 "${ROUNDS:-3}"); do
      for mode in off on; do
        store_address="127.0.0.1:$store_port"
        [ "$mode" = off ] && store_address=""
        start_master cost $((base + 40)) "$store_address" $'TIMEOUT: 300\n'
        [ "$mode" = on ] && wait_following cost
        "$build/kalvorn-bench" 127.0.0.1 $((base + 40)) admit -n "$n" --pid "${pid_cost}" --source-port $((base + 41)) >/dev/null
        before=$(redis-cli -p "$store_port" info stats | awk -F: '/total_commands_processed/ { print $2 }' | tr -d '\r')
        started=$(date +%s.%N)
        line=$("$build/kalvorn-bench" 127.0.0.1 $((base + 40)) refresh -n "$n" --count $((n * 5)) --pid "${pid_cost}" \
          --csv --source-port $((base + 41)) | tail -n 1)
        after=$(redis-cli -p "$store_port" info stats | awk -F: '/total_commands_processed/ { print $2 }' | tr -d '\r')
        ended=$(date +%s.%N)
        echo "$n,$mode,$round,$(cut -d, -f6 <<<"$line"),$(awk -v a="$before" -v b="$after" -v s="$started" -v e="$ended" 'BEGIN { printf "%.0f", (b - a) / (e - s) }')"
        stop_all
        start_store
      done
    done
  done | awk -F, '{ c = $1 "," $2; cpu[c] += $4; ops[c] += $5; k[c]++; each[c] = each[c] " " $4 }
    END { for (n in cpu) printf "%s: %.3f us a heartbeat (rounds:%s), %.0f store operations a second\n", n, cpu[n] / k[n], each[n], ops[n] / k[n] }' | sort -t, -k1,1n
  stop_all
fi

if wanted sites; then
  echo "== across sites: each master behind a proxy adding 40 ms each way; then b's link cut for 30 s"
  start_store
  for n in a b c; do
    proxy=$((base + 60 + ${#pids[@]}))
    python3 "$root/bench/store_proxy.py" "$proxy" "$store_port" 40 &
    pids+=($!)
    eval "proxy_$n=$!"
    sleep 0.3
    start_master "$n" $((base + 70 + ${#pids[@]} * 2)) "127.0.0.1:$proxy"
  done
  for n in a b c; do wait_following "$n"; done
  a_port=$(grep DEFAULT_PORT "$work/a/KALVORN.CFG" | cut -d' ' -f2)
  python3 "$clients" converge "$a_port" 1000 "$work/b/kalvorn.ctl" "$work/c/kalvorn.ctl"
  kill -USR1 "$proxy_b"
  cut_at=$(date +%s.%N)
  python3 "$clients" converge "$a_port" 200 "$work/c/kalvorn.ctl" >/dev/null &
  announcer=$!
  sleep 30
  kill -USR2 "$proxy_b"
  wait "$announcer" || true
  restored=$(date +%s.%N)
  until [ "$(python3 "$clients" listed "$work/b/kalvorn.ctl" cv)" -ge 1200 ]; do sleep 0.05; done
  awk -v r="$restored" -v n="$(date +%s.%N)" 'BEGIN { printf "b caught up with the 200 servers announced while cut %.1f s after its link came back\n", n - r }'
  stop_all
fi

if wanted join; then
  echo "== joining: b joins a store holding a's N servers, last heard spread over TIMEOUT (300 s)"
  for n in ${JOIN_SIZES:-10000 74000 262144}; do
    start_store
    python3 "$root/bench/cluster_join.py" fill "$store_port" "$n" 290
    start_master b $((base + 80)) "127.0.0.1:$store_port" $'TIMEOUT: 300\n'
    python3 "$root/bench/cluster_join.py" probe $((base + 80)) "$work/b/kalvorn.ctl" "$pid_b" "$n"
    stop_all
  done
fi

if wanted join-load; then
  n=${JOIN_LOAD_SIZE:-74000}
  rate=${JOIN_RATE:-30000}
  own=${JOIN_OWN:-10000}
  echo "== joining under load: b, its $own servers heartbeating at $rate a second, joins a store holding a's $n servers"
  start_store
  python3 "$root/bench/cluster_join.py" fill "$store_port" "$n" 290
  b_port=$((base + 84))
  start_master b "$b_port" "" $'TIMEOUT: 300\n'  # no cluster yet: it joins on a reload
  "$build/kalvorn-bench" 127.0.0.1 "$b_port" admit -n "$own" --pid "$pid_b" --source-port $((base + 85)) >/dev/null
  received() {
    "$ctl" --socket "$work/b/kalvorn.ctl" stats --prometheus | awk '/^kalvorn_heartbeats_received_total / { print $2 }'
  }
  before=$(received)
  "$build/kalvorn-bench" 127.0.0.1 "$b_port" refresh -n "$own" --rate "$rate" --count $((rate * 12)) \
    --pid "$pid_b" --csv --source-port $((base + 85)) >"$work/load.csv" &
  load=$!
  sleep 2
  printf 'DEFAULT_PORT: %s\nCLUSTER_STORE: 127.0.0.1:%s\nCLUSTER_NODE: b\nTIMEOUT: 300\n' "$b_port" "$store_port" \
    >"$work/b/KALVORN.CFG"
  # The probe is already asking when it reloads b, which starts the join.
  python3 "$root/bench/cluster_join.py" probe "$b_port" "$work/b/kalvorn.ctl" "$pid_b" "$n" 0.5
  wait "$load"
  sleep 0.5
  IFS=, read -r _ _ sent seconds _ _ _ drops _ challenged <<<"$(tail -n 1 "$work/load.csv")"
  echo "load: $sent heartbeats in $seconds s ($(awk -v a="$sent" -v s="$seconds" 'BEGIN { printf "%.0f", a / s }') a second), received by b $(($(received) - before)), $challenged, $drops dropped by the socket"
  "$ctl" --socket "$work/b/kalvorn.ctl" status | grep "^cluster servers"
  stop_all
fi

if wanted moderation; then
  echo "== moderation: ${WORDS:-200} bans, then ${WORDS:-200} removals of servers b verified, given on a; until b and c hold them"
  start_store
  for n in a b c; do start_master "$n" $((base + 100 + ${#pids[@]} * 2)) "127.0.0.1:$store_port"; done
  for n in a b c; do wait_following "$n"; done
  (cd "$root/bench" && python3 cluster_moderation.py ban "$work/a/kalvorn.ctl" "${WORDS:-200}" \
    "$work/b/kalvorn.ctl" "$work/c/kalvorn.ctl")
  b_port=$(grep DEFAULT_PORT "$work/b/KALVORN.CFG" | cut -d' ' -f2)
  (cd "$root/bench" && python3 cluster_moderation.py remove "$b_port" "$work/a/kalvorn.ctl" "${WORDS:-200}" \
    "$work/b/kalvorn.ctl" "$work/c/kalvorn.ctl")
  stop_all
fi

# Seconds until b's status says `a` is in `state`, polled every 20 ms.
seen_as() {  # state since
  until "$ctl" --socket "$work/b/kalvorn.ctl" status 2>/dev/null | grep -q "cluster master: a, $1"; do sleep 0.02; done
  awk -v a="$2" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}

if wanted health; then
  echo "== health: a killed (SIGKILL) until b says gone, TIMEOUT 5; a quits (SIGTERM) until b says left; ${RUNS:-5} runs each"
  start_store
  start_master b $((base + 120)) "127.0.0.1:$store_port" $'TIMEOUT: 5\n'
  wait_following b
  for how in KILL TERM; do
    state=gone
    [ "$how" = TERM ] && state=left
    figures=""
    for _ in $(seq 1 "${RUNS:-5}"); do
      start_master a $((base + 122)) "127.0.0.1:$store_port" $'TIMEOUT: 5\n'
      wait_following a
      seen_as live "$(date +%s.%N)" >/dev/null
      kill -"$how" "$pid_a"
      at=$(date +%s.%N)
      figures="$figures $(seen_as "$state" "$at")"
      { wait "$pid_a"; } 2>/dev/null || true
    done
    echo "a $how: seen $state after$figures s" >&3
  done 3>&1 2>/dev/null  # not the shell's word on each master it killed
  stop_all
fi

for fault in kill stop; do
  if wanted "failover-$fault"; then
    echo "== the store's primary $([ $fault = kill ] && echo killed with SIGKILL || echo stopped for 20 s), three sentinels, three masters under load"
    python3 "$root/bench/store_failover.py" "$fault" "$build" $((base + 140)) "${FAILOVER_SERVERS:-100}"
  fi
done
