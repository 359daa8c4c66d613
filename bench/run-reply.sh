#!/usr/bin/env bash
# A full list reply, the master against the three floors (one call a packet,
# sendmmsg, segmented sends), at each packet size and list size, one run
# (each cell the median of ROUNDS rounds, as bench/run-load.sh measures):
#
#   bench/run-reply.sh
#   PACKET_SIZES="512" SIZES="10000" ROUNDS=5 bench/run-reply.sh
#
# Writes docs/performance-reply.csv (OUT=...) and its plot beside it. Needs
# a release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${OUT:-$root/docs/performance-reply.csv}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

header=""
for packet in ${PACKET_SIZES:-512 1400 2048}; do
  PACKET_SIZE=$packet SIZES=${SIZES:-"1000 10000 74000"} SCENARIOS=query ALONE=0 OUT="$work/$packet.csv" \
    "$root/bench/run-load.sh" | { grep -A8 differ || true; }
  header=$(head -n 1 "$work/$packet.csv")
  tail -n +2 "$work/$packet.csv" | sed "s/\$/,$packet/" >> "$work/all.csv"
done
{ echo "$header,packet_size"; grep ',query,' "$work/all.csv"; } > "$out"

awk -F, '
  function Ratio(m, f) { return (f > 0 && m != "") ? sprintf("%.2f", m / f) : "-" }
  NR == 1 { next }
  { key = $NF "," $3; cpu[$1 "," key] = $7; if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END {
    printf "%6s %7s %9s %9s %9s %9s %8s %8s %8s\n", "packet", "N", "master", "floor", "batch", "segment", "/floor", "/batch", "/segment"
    for (i = 1; i <= k; i++) {
      split(order[i], p, ",")
      m = cpu["master," order[i]]; f = cpu["floor," order[i]]; b = cpu["batch," order[i]]; g = cpu["segment," order[i]]
      printf "%6s %7s %9s %9s %9s %9s %8s %8s %8s\n", p[1], p[2], m, f, b, g, Ratio(m, f), Ratio(m, b), Ratio(m, g)
    }
  }' "$out"
python3 "$root/bench/plot.py" "$out" "${out%.csv}.svg"
