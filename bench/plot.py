#!/usr/bin/env python3
"""Draws master and floor CPU time per operation against N, one panel a
scenario, as an SVG, from the rows bench/run-load.sh writes; from rows
with a packet_size column (bench/run-reply.sh), one panel a packet size."""
import csv
import math
import sys

SCENARIOS = ["admit", "refresh", "query"]
COLORS = {"master": "#c0392b", "floor": "#2c3e50", "batch": "#27ae60", "segment": "#8e44ad"}


def panels(rows):
    if rows and "packet_size" in rows[0]:
        sizes = sorted({int(r["packet_size"]) for r in rows})
        return [(f"{r_s} bytes a packet", [r for r in rows if int(r["packet_size"]) == r_s]) for r_s in sizes]
    return [(scenario, [r for r in rows if r["scenario"] == scenario]) for scenario in SCENARIOS]


def main(source, target):
    rows = [r for r in csv.DictReader(open(source)) if r["scenario"] in SCENARIOS]
    shown = panels(rows)
    width, height, pad = 300, 240, 50
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width * len(shown)}" height="{height + 40}" '
             'font-family="sans-serif" font-size="11">',
             f'<rect width="100%" height="100%" fill="white"/>']
    for index, (scenario, points) in enumerate(shown):
        x0 = index * width
        if not points:
            continue
        ns = sorted({int(r["n"]) for r in points})
        top = max(float(r["cpu_us_per_op"]) for r in points) * 1.15 or 1.0
        lo, hi = math.log10(min(ns)), math.log10(max(ns)) + 1e-9

        def px(n):
            return x0 + pad + (math.log10(n) - lo) / (hi - lo or 1) * (width - 2 * pad)

        def py(v):
            return height - pad + 10 - v / top * (height - 2 * pad)

        parts.append(f'<text x="{x0 + width / 2}" y="16" text-anchor="middle" font-weight="bold">{scenario}</text>')
        parts.append(f'<line x1="{x0 + pad}" y1="{py(0)}" x2="{x0 + width - pad}" y2="{py(0)}" stroke="black"/>')
        parts.append(f'<line x1="{x0 + pad}" y1="{py(0)}" x2="{x0 + pad}" y2="{py(top)}" stroke="black"/>')
        parts.append(f'<text x="{x0 + 12}" y="{py(top / 2)}" transform="rotate(-90 {x0 + 12} {py(top / 2)})" '
                     'text-anchor="middle">CPU µs per operation</text>')
        for n in ns:
            parts.append(f'<text x="{px(n)}" y="{py(0) + 14}" text-anchor="middle">{n:,}</text>')
        for tick in (0, top / 2, top):
            parts.append(f'<text x="{x0 + pad - 4}" y="{py(tick) + 4}" text-anchor="end">{tick:.1f}</text>')
        for who, color in COLORS.items():
            series = sorted((int(r["n"]), float(r["cpu_us_per_op"])) for r in points if r["target"] == who)
            if not series:
                continue
            path = " ".join(f"{px(n):.1f},{py(v):.1f}" for n, v in series)
            parts.append(f'<polyline points="{path}" fill="none" stroke="{color}" stroke-width="2"/>')
            for n, v in series:
                parts.append(f'<circle cx="{px(n):.1f}" cy="{py(v):.1f}" r="3" fill="{color}"/>')
        parts.append(f'<text x="{x0 + width / 2}" y="{height + 8}" text-anchor="middle">N listed servers</text>')
    for i, (who, color) in enumerate(COLORS.items()):
        parts.append(f'<rect x="{20 + i * 90}" y="{height + 22}" width="10" height="10" fill="{color}"/>')
        parts.append(f'<text x="{34 + i * 90}" y="{height + 31}">{who}</text>')
    parts.append("</svg>")
    open(target, "w").write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
