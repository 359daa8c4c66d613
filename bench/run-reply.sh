#!/usr/bin/env bash
# A full list reply, the master against the three floors (one call a packet,
# sendmmsg, segmented sends), at each packet size and list size, one run:
#
#   bench/run-reply.sh
#   PACKET_SIZES="512" SIZES="10000" bench/run-reply.sh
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
    "$root/bench/run-load.sh" >/dev/null
  header=$(head -n 1 "$work/$packet.csv")
  tail -n +2 "$work/$packet.csv" | sed "s/\$/,$packet/" >> "$work/all.csv"
done
{ echo "$header,packet_size"; grep ',query,' "$work/all.csv"; } > "$out"

awk -F, '
  NR == 1 { next }
  { key = $NF "," $3; cpu[$1 "," key] = $7; if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END {
    printf "%6s %7s %9s %9s %9s %9s %8s %8s %8s\n", "packet", "N", "master", "floor", "batch", "segment", "/floor", "/batch", "/segment"
    for (i = 1; i <= k; i++) {
      split(order[i], p, ",")
      m = cpu["master," order[i]]; f = cpu["floor," order[i]]; b = cpu["batch," order[i]]; g = cpu["segment," order[i]]
      printf "%6s %7s %9s %9s %9s %9s %8.2f %8.2f %8.2f\n", p[1], p[2], m, f, b, g, m / f, m / b, m / g
    }
  }' "$out"
python3 "$root/bench/plot.py" "$out" "${out%.csv}.svg"
