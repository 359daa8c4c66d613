#!/usr/bin/env python3
"""The store's primary lost under load, for bench/run-cluster.sh
(ONLY="failover-kill failover-stop").

  store_failover.py kill|stop BUILD_DIR BASE_PORT [SERVERS]

Starts, on loopback ports from BASE_PORT, a store primary and its replica
(redis-server), three sentinels (quorum 2, down-after-milliseconds 1000)
and three masters that find the primary through the sentinels. Each
master verifies SERVERS game servers of its own (default 100), and while
the run lasts every server heartbeats its master every 2 s (answering the
challenge when one comes) and each master is queried for one packet every
20 ms. Then the primary is killed with SIGKILL ("kill"), or stopped with
SIGSTOP for 20 s and continued ("stop"). Prints when each master followed
the new primary (its status names it and says "following") counted from
the fault, and when a sentinel (any of the three) first named it, the queries sent and answered, the heartbeats sent and
challenged, and, 5 s after the last master followed, the servers missing
from each master's list. Every process is ended by its pid; every loop is
bounded in time.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from cluster_clients import ctl  # the same folder: the control socket's one client

VERSION = 16
GROUP = "kalvorn-store"
DOWN_AFTER_MS = 1000


def datagram(kind, key=0, payload=b""):
    return bytes([VERSION, kind, 0, 0, key >> 8, key & 0xFF, 0, 0]) + payload


def cli(port, *args):
    out = subprocess.run(["redis-cli", "-p", str(port)] + list(args), capture_output=True, text=True, timeout=5)
    return out.stdout


def names(port, replica_port):
    """Whether the sentinel on `port` names the replica as the primary:
    one question on a socket of its own, so that three sentinels are asked
    each round without slowing the rounds down."""
    ask = "*3\r\n$8\r\nSENTINEL\r\n$23\r\nget-master-addr-by-name\r\n$%d\r\n%s\r\n" % (len(GROUP), GROUP)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(ask.encode())
            reply = b""
            while reply.count(b"\r\n") < 5 and not reply.startswith((b"*-1", b"-")):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            return b"\r\n%d\r\n" % replica_port in reply
    except OSError:
        return False


def wait(what, check, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise SystemExit("never: " + what)


class Run:
    def __init__(self, build, base, servers):
        self.build, self.base, self.servers = build, base, servers
        self.work = tempfile.mkdtemp(prefix="kalvorn-failover-")
        self.procs = []
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {"queries": 0, "answered": 0, "beats": 0, "challenged": 0}

    def spawn(self, args, folder):
        os.makedirs(folder, exist_ok=True)
        proc = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def start_stores(self):
        self.primary_port, self.replica_port = self.base, self.base + 1
        common = ["--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--loglevel", "warning"]
        self.primary = self.spawn(["redis-server", "--port", str(self.primary_port), "--dir", self.work + "/p"]
                                  + common, self.work + "/p")
        self.replica = self.spawn(["redis-server", "--port", str(self.replica_port), "--dir", self.work + "/r",
                                   "--replicaof", "127.0.0.1", str(self.primary_port)] + common, self.work + "/r")
        wait("replica linked", lambda: "master_link_status:up" in cli(self.replica_port, "INFO", "replication"))
        self.sentinel_ports = [self.base + 2 + i for i in range(3)]
        for i, port in enumerate(self.sentinel_ports):
            folder = "%s/s%d" % (self.work, i)
            os.makedirs(folder)
            with open(folder + "/sentinel.conf", "w") as f:
                f.write("port %d\nbind 127.0.0.1\ndir %s\nloglevel warning\n" % (port, folder))
                f.write("sentinel monitor %s 127.0.0.1 %d 2\n" % (GROUP, self.primary_port))
                f.write("sentinel down-after-milliseconds %s %d\n" % (GROUP, DOWN_AFTER_MS))
                f.write("sentinel failover-timeout %s 10000\n" % GROUP)
            self.spawn(["redis-sentinel", folder + "/sentinel.conf"], folder)
        for port in self.sentinel_ports:
            wait("sentinels acquainted", lambda port=port: cli(port, "SENTINEL", "sentinels", GROUP).count("name") == 2)
            wait("replica known", lambda port=port: str(self.replica_port) in cli(port, "SENTINEL", "replicas", GROUP))

    def start_masters(self):
        self.masters = {}
        endpoints = ", ".join("127.0.0.1:%d" % p for p in self.sentinel_ports)
        for i, node in enumerate("abc"):
            folder = "%s/%s" % (self.work, node)
            os.makedirs(folder)
            udp = self.base + 10 + i
            with open(folder + "/KALVORN.CFG", "w") as f:
                f.write("DEFAULT_PORT: %d\nTIMEOUT: 60\nCLUSTER_STORE: %s\nCLUSTER_SENTINEL_MASTER: %s\n"
                        "CLUSTER_NODE: %s\nREPLY_RATE: 0\n" % (udp, endpoints, GROUP, node))
            self.spawn([self.build + "/kalvorn"], folder)
            self.masters[node] = (udp, folder + "/kalvorn.ctl")
        for node, (_, path) in self.masters.items():
            wait(node + " following", lambda path=path: ", following" in self.status(path))

    def status(self, path):
        try:
            return ctl(path, "status")
        except OSError:
            return ""

    # Each server: its own socket on 127.62.M.K, heartbeats every 2 s and
    # answers each challenge.
    def servers_of(self, index, port):
        socks = []
        for k in range(self.servers):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.62.%d.%d" % (index, k + 1), 0))
            s.setblocking(False)
            socks.append(s)
        next_beat = [time.monotonic() + 2.0 * k / self.servers for k in range(self.servers)]
        while not self.stop.is_set():
            now = time.monotonic()
            for k, s in enumerate(socks):
                if now >= next_beat[k]:
                    s.sendto(datagram(5), ("127.0.0.1", port))
                    next_beat[k] = now + 2.0
                    with self.lock:
                        self.counts["beats"] += 1
                try:
                    challenge = s.recv(64)
                except BlockingIOError:
                    continue
                if len(challenge) == 17:
                    key = challenge[4] << 8 | challenge[5]
                    name = "fo-%d-%d" % (index, k)
                    s.sendto(datagram(4, key, b"\0\0" + name.encode() + b"\0"), ("127.0.0.1", port))
                    with self.lock:
                        self.counts["challenged"] += 1
            time.sleep(0.005)
        for s in socks:
            s.close()

    def queries(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(1)
        query = bytes([VERSION, 3, 1, 0, 0, 0, 0, 0])
        while not self.stop.is_set():
            s.sendto(query, ("127.0.0.1", port))
            with self.lock:
                self.counts["queries"] += 1
            try:
                s.recv(65536)
                with self.lock:
                    self.counts["answered"] += 1
            except socket.timeout:
                pass
            s.settimeout(0)
            try:
                while True:
                    s.recv(65536)
            except (BlockingIOError, socket.timeout):
                pass
            s.settimeout(1)
            time.sleep(0.02)

    def metric(self, path, name):
        try:
            text = ctl(path, "stats --prometheus")
        except OSError:
            return 0
        return sum(int(float(l.split()[-1])) for l in text.split("\n") if l.startswith(name + " "))

    def listed(self, path):
        try:
            return {e["name"] for e in json.loads(ctl(path, "list --json")) if e["name"].startswith("fo-")}
        except (OSError, ValueError):
            return set()

    def run(self, fault):
        self.start_stores()
        self.start_masters()
        load = []
        for i, (node, (udp, _)) in enumerate(self.masters.items()):
            load.append(threading.Thread(target=self.servers_of, args=(i + 1, udp)))
            load.append(threading.Thread(target=self.queries, args=(udp,)))
        for t in load:
            t.start()
        everyone = {"fo-%d-%d" % (i + 1, k) for i in range(3) for k in range(self.servers)}
        wait("every server listed everywhere",
             lambda: all(self.listed(path) >= everyone for _, path in self.masters.values()), 60)
        time.sleep(2)  # steady load before the fault
        with self.lock:
            before = dict(self.counts)
        new_primary = "cluster primary: 127.0.0.1:%d" % self.replica_port
        fault_at = time.monotonic()
        self.primary.send_signal(signal.SIGKILL if fault == "kill" else signal.SIGSTOP)
        followed = {}
        named = None  # when a sentinel, any of the three, first named the replica
        while (len(followed) < 3 or named is None) and time.monotonic() - fault_at < 60:
            if named is None and any(names(port, self.replica_port) for port in self.sentinel_ports):
                named = time.monotonic() - fault_at
            for node, (_, path) in self.masters.items():
                text = self.status(path)
                if node not in followed and new_primary in text and ", following" in text:
                    followed[node] = time.monotonic() - fault_at
            time.sleep(0.02)
        if fault == "stop":
            while time.monotonic() - fault_at < 20:
                time.sleep(0.05)
            self.primary.send_signal(signal.SIGCONT)
        time.sleep(5)
        self.stop.set()
        for t in load:
            t.join()
        after = dict(self.counts)
        time.sleep(0.5)  # the last datagrams in
        received = sum(self.metric(path, "kalvorn_heartbeats_received_total") for _, path in self.masters.values())
        print("%s: every master followed the new primary after %s s (a %s, b %s, c %s); goal %.1f s; "
              "a sentinel first named it after %s s" % (
                  fault, "%.2f" % max(followed.values()) if len(followed) == 3 else "never",
                  *("%.2f" % followed[n] if n in followed else "never" for n in "abc"), DOWN_AFTER_MS / 1000 + 2,
                  "%.2f" % named if named is not None else "never"))
        print("%s: from the fault on, queries %d sent, %d answered; heartbeats %d sent, %d challenged again" % (
            fault, after["queries"] - before["queries"], after["answered"] - before["answered"],
            after["beats"] - before["beats"], after["challenged"] - before["challenged"]))
        print("%s: over the whole run, heartbeats %d sent, %d received by the masters" % (fault, after["beats"],
                                                                                        received))
        for node, (_, path) in self.masters.items():
            missing = everyone - self.listed(path)
            print("%s: %s lists %d of %d verified servers, missing %d; %s" % (
                fault, node, len(everyone) - len(missing), len(everyone), len(missing),
                next((l for l in self.status(path).split("\n") if l.startswith("cluster:")), "")))

    def end(self):
        self.stop.set()
        for proc in self.procs:
            try:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
            except ProcessLookupError:
                pass
            proc.wait()
        subprocess.run(["rm", "-rf", self.work])


if __name__ == "__main__":
    run = Run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 100)
    try:
        run.run(sys.argv[1])
    finally:
        run.end()
