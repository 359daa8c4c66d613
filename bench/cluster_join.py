#!/usr/bin/env python3
"""A master joining a big cluster, for bench/run-cluster.sh (ONLY=join).

  cluster_join.py fill STORE_PORT N TIMEOUT_S
      writes into the store what a master "a" that verified N servers, last
      heard spread evenly over TIMEOUT_S, leaves there: its hash and its beat
  cluster_join.py probe UDP_PORT CTL PID N [RELOAD_AFTER_S]
      queries the master at UDP_PORT for one packet every 2 ms (bounded:
      at most 120 s) until its status shows N servers by other masters and
      1 s more (with RELOAD_AFTER_S: reloads the master that long after the
      queries begin, and measures from the reload); prints the query latency (p50, p99, max, ms), the time
      until the list was held, the CPU the master took meanwhile, and any
      query left unanswered
"""
import os
import socket
import sys
import time

from cluster_clients import ctl  # the same folder: the control socket's one client

VERSION = 16


def encode(args):
    out = b"*%d\r\n" % len(args)
    for arg in args:
        arg = arg.encode() if isinstance(arg, str) else arg
        out += b"$%d\r\n%s\r\n" % (len(arg), arg)
    return out


def fill(store_port, n, timeout_s):
    now = int(time.time())
    commands = []
    for first in range(0, n, 1000):
        args = ["HSET", "kalvorn:kalvorn:node:a"]
        for k in range(first, min(n, first + 1000)):
            heard = now - (k * 7919) % timeout_s
            args += ["10.%d.%d.%d:27960" % (k >> 16, (k >> 8) & 255, k & 255), "%d %d s%d" % (heard, heard, k)]
        commands.append(encode(args))
    commands.append(encode(["ZADD", "kalvorn:kalvorn:nodes", str(now + 3600), "a"]))
    commands.append(encode(["PING"]))
    with socket.create_connection(("127.0.0.1", store_port)) as s:
        s.sendall(b"".join(commands))
        got = b""
        while b"+PONG\r\n" not in got:
            got += s.recv(1 << 16)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def probe(port, ctl_path, pid, n, reload_after=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    query = bytes([VERSION, 3, 1, 0, 0, 0, 0, 0])
    latencies, lost = [], 0
    start = time.monotonic()
    cpu0 = cpu_seconds(pid)
    if reload_after is not None:
        # Already asking when the reload starts the join: its time counts from the reload.
        while time.monotonic() - start < reload_after:
            s.sendto(query, ("127.0.0.1", port))
            s.settimeout(2)
            try:
                s.recv(4096)
            except socket.timeout:
                pass
            time.sleep(0.002)
        ctl(ctl_path, "reload")
        start = time.monotonic()
        cpu0 = cpu_seconds(pid)
    held_at = None
    next_check = start
    while time.monotonic() - start < 120 and (held_at is None or time.monotonic() - held_at < 1):
        sent = time.monotonic()
        s.sendto(query, ("127.0.0.1", port))
        s.settimeout(2)
        try:
            s.recv(4096)
            latencies.append((time.monotonic() - sent) * 1000)
        except socket.timeout:
            lost += 1
        s.settimeout(0)
        try:
            while True:
                s.recv(4096)
        except (BlockingIOError, socket.timeout):
            pass
        if held_at is None and time.monotonic() >= next_check:
            next_check = time.monotonic() + 0.1
            if "%d by other masters" % n in ctl(ctl_path, "status"):
                held_at = time.monotonic()
                cpu1 = cpu_seconds(pid)
        time.sleep(0.002)
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(len(latencies) * q))]
    held = "never" if held_at is None else "%.2f s" % (held_at - start)
    cpu = "?" if held_at is None else "%.2f s" % (cpu1 - cpu0)
    print("join at %d: %d queries, latency p50 %.2f ms, p99 %.2f ms, max %.2f ms, unanswered %d; "
          "list held after %s, CPU %s" % (n, len(latencies), pick(0.5), pick(0.99), latencies[-1], lost, held, cpu))


if __name__ == "__main__":
    if sys.argv[1] == "fill":
        fill(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        probe(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
              float(sys.argv[6]) if len(sys.argv) > 6 else None)
