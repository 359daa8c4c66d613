#!/usr/bin/env python3
"""Moderation across masters, for bench/run-cluster.sh: how long a ban or a
removal given on one master takes to be in force on the others. Bounded in
count and time, on loopback only.

  cluster_moderation.py ban CTL_A N CTL_B [CTL_C ...]
      gives N bans on A, one at a time, and times each from the moment A
      answered until `why` on each other master says the address is banned
  cluster_moderation.py remove B_PORT CTL_A N CTL_B [CTL_C ...]
      announces N servers to the master at B_PORT (so B verified them), waits
      until A lists them, then removes each on A and times it until `why` on
      each other master says it was removed
Each prints, per observing master, p50, p99 and the largest, in ms.
"""
import os
import sys
import time

from cluster_clients import announce_from, ctl

PATIENCE = 10.0  # seconds a word may take before the run says it never came


def report(what, delays):
    for path, values in delays.items():
        values.sort()
        if not values:
            print("%s, %s: none seen" % (what, path))
            continue
        p = lambda q: values[min(len(values) - 1, int(q * len(values)))]
        master = os.path.basename(os.path.dirname(path))
        print("%s, %s: %d words; p50 %.0f ms, p99 %.0f ms, largest %.0f ms"
              % (what, master, len(values), p(0.5), p(0.99), values[-1]))


def timed(giver, line, observers, question, text, delays):
    """Gives `line` on `giver`, then asks every observer in turn until each
    answers `question` with `text`: none waits on another's answer."""
    ctl(giver, line)
    given = time.monotonic()
    waiting = list(observers)
    while waiting and time.monotonic() - given < PATIENCE:
        for path in list(waiting):
            if text in ctl(path, question):
                delays[path].append((time.monotonic() - given) * 1000)
                waiting.remove(path)
        time.sleep(0.001)


def bans(giver, count, observers):
    delays = {path: [] for path in observers}
    base = int(time.time()) % 200
    for i in range(count):
        address = "10.%d.%d.%d" % (base, i >> 8, i & 255)
        timed(giver, "ban " + address, observers, "why " + address, "banned by " + address, delays)
    report("ban", delays)


def announce(port, index):
    source = "127.62.%d.%d" % (index >> 7, 1 + (index & 127))
    return announce_from(port, source, "rm%d" % index)


def removals(port, giver, count, observers):
    servers = [a for a in (announce(port, i) for i in range(count)) if a is not None]
    deadline = time.monotonic() + PATIENCE + count / 50
    for server in servers:
        while "listed since" not in ctl(giver, "why " + server) and time.monotonic() < deadline:
            time.sleep(0.01)
    delays = {path: [] for path in observers}
    for server in servers:
        timed(giver, "remove " + server, observers, "why " + server, "removed by an operator", delays)
    report("remove", delays)


if __name__ == "__main__":
    if sys.argv[1] == "ban":
        bans(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    elif sys.argv[1] == "remove":
        removals(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5:])
