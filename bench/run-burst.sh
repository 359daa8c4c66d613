#!/usr/bin/env bash
# Bursts of heartbeats from as many forged sources, sent as fast as one
# socket can (kalvorn-bench's burst scenario), each against a fresh master
# with the default configuration: what the kernel dropped, with the
# receive buffer the master had.
#
#   bench/run-burst.sh                          # 2,000 to 100,000, three runs each
#   MASTER=/other/build/kalvorn bench/run-burst.sh   # another build, same tool
#   SIZES="10000" RUNS=10 bench/run-burst.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
master=${MASTER:-$build/kalvorn}
sizes=${SIZES:-"2000 10000 50000 100000"}
runs=${RUNS:-3}
port=${PORT:-27991}
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

printf '%-8s %4s %10s %8s %6s %12s %s\n' burst run sent_ms drops lost% rcvbuf_bytes note
for n in $sizes; do
  for run in $(seq "$runs"); do
    rm -f "$work"/*
    printf 'DEFAULT_PORT: %s\nCONTROL_SOCKET:\n' "$port" > "$work/KALVORN.CFG"
    (cd "$work" && exec "$master" </dev/null >/dev/null 2>&1) &
    pid=$!
    for _ in $(seq 100); do
      ss -uln "sport = :$port" | grep -q ":$port" && break
      sleep 0.05
    done
    # The kernel counts twice the bytes it was asked for.
    rb=$(ss -uamn "sport = :$port" | sed -n 's/.*skmem:(r[0-9]*,rb\([0-9]*\),.*/\1/p' | head -1)
    row=$("$build/kalvorn-bench" 127.0.0.1 "$port" burst -n "$n" --count "$n" --pid "$pid" --csv \
      --source-port $((port + 1)) | tail -n +2)
    IFS=, read -r _ _ _ seconds _ _ _ drops _ note <<< "$row"
    awk -v n="$n" -v r="$run" -v s="$seconds" -v d="$drops" -v b="$rb" -v note="$note" \
      'BEGIN { printf "%-8s %4s %10.1f %8s %6.1f %12d %s\n", n, r, s * 1000, d, 100 * d / n, b / 2, note }'
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  done
done
