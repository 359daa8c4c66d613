#!/usr/bin/env python3
"""Reduces the rounds bench/run-load.sh wrote to one row a cell, its median
round's, with the lowest and highest CPU time of its rounds; writes them as
CSV and prints the table, master against each floor. A reply cell whose
targets sent different packets is named: its ratio compares unequal work.

    rounds.py ROUNDS.csv OUT.csv"""
import csv
import statistics
import sys

FLOORS = ["floor", "batch", "segment", "before"]
COLUMNS = ["target", "scenario", "n", "ops", "seconds", "ops_per_sec", "cpu_us_per_op", "rss_kb", "drops", "ok",
           "rounds", "cpu_us_low", "cpu_us_high", "note"]


def cells(rows):
    grouped = {}
    for row in rows:
        grouped.setdefault((row["target"], row["scenario"], row["n"]), []).append(row)
    for key, group in grouped.items():
        group.sort(key=lambda r: float(r["cpu_us_per_op"]))
        median = dict(group[(len(group) - 1) // 2])
        cpu = [float(r["cpu_us_per_op"]) for r in group]
        median["cpu_us_per_op"] = f"{statistics.median(cpu):.3f}"
        median["rounds"] = str(len(group))
        median["cpu_us_low"], median["cpu_us_high"] = f"{cpu[0]:.3f}", f"{cpu[-1]:.3f}"
        median["ok"] = str(min(int(r["ok"]) for r in group))
        yield key, median


def unequal_replies(rows):
    """Query cells whose replies were not the same packets in every target
    and round, with what each target and round got."""
    seen = {}
    for row in rows:
        if row["scenario"] == "query" and row["target"] != "before":
            seen.setdefault(row["n"], {}).setdefault(row["note"].split(";")[0], []).append(
                f"{row['target']} {row['round']}")
    return [(n, notes) for n, notes in sorted(seen.items(), key=lambda item: int(item[0])) if len(notes) > 1]


def table(medians):
    order = []
    for (target, scenario, n) in medians:
        if (scenario, n) not in order:
            order.append((scenario, n))
    present = [f for f in FLOORS if any(k[0] == f for k in medians)]
    head = f"{'scenario':<12} {'N':>8} {'master us/op':>13} {'(low-high)':>17}"
    for floor in present:
        head += f" {floor + ' us/op':>14} {'ratio':>6}"
    print(head + f" {'drops':>7} {'memory kB':>10}")
    for scenario, n in order:
        master = medians.get(("master", scenario, n))
        if master is None:
            continue
        m = float(master["cpu_us_per_op"])
        line = f"{scenario:<12} {n:>8} {m:>13.2f} {master['cpu_us_low'] + '-' + master['cpu_us_high']:>17}"
        for floor in present:
            other = medians.get((floor, scenario, n))
            f = float(other["cpu_us_per_op"]) if other else 0
            line += f" {f:>14.2f} {m / f:>6.2f}" if f > 0 else f" {'-':>14} {'-':>6}"
        print(line + f" {master['drops']:>7} {master['rss_kb']:>10}")


def read(source):
    rows = list(csv.DictReader(open(source)))
    for row in rows:
        # A note may hold commas of its own.
        row["note"] = ",".join([row["note"] or ""] + row.pop(None, []))
    return rows


def main(source, target):
    rows = read(source)
    medians = dict(cells(rows))
    with open(target, "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=COLUMNS, extrasaction="ignore", lineterminator="\n")
        writer.writeheader()
        for row in medians.values():
            writer.writerow(row)
    table(medians)
    for n, notes in unequal_replies(rows):
        print(f"query at N = {n}: the targets' replies differ:")
        for note, who in notes.items():
            print(f"  {note}: {', '.join(who)}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
