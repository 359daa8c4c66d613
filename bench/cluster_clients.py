#!/usr/bin/env python3
"""Game servers and observers for bench/run-cluster.sh, bounded in count and
time, on loopback only.

  cluster_clients.py converge A_PORT N CTL_B [CTL_C ...]
      announces N servers to the master at A_PORT (heartbeat, challenge,
      reply; 200 a second) and prints, for each other master, how long each
      server took from its reply to A until the master's list held it:
      p50, p99 and the largest, in milliseconds
  cluster_clients.py listed CTL NAME_PREFIX
      prints how many servers whose name starts with NAME_PREFIX are listed
"""
import json
import socket
import sys
import threading
import time

VERSION = 16


def datagram(kind, key=0, payload=b""):
    return bytes([VERSION, kind, 0, 0, key >> 8, key & 0xFF, 0, 0]) + payload


def ctl(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(line.encode() + b"\n")
        chunks = []
        while True:
            data = s.recv(1 << 20)
            if not data:
                break
            chunks.append(data)
    text = b"".join(chunks).decode(errors="replace")
    return text.split("\n", 1)[1] if text.startswith("OK\n") else ""


def listed_names(path):
    try:
        return {entry["name"] for entry in json.loads(ctl(path, "list --json"))}
    except (OSError, ValueError):
        return set()


def announce_from(port, source, name):
    """Heartbeats from `source`, answers the challenge as NAME; the server's
    "address:port" once answered, None when no challenge came."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(2)
    try:
        for _ in range(3):
            s.sendto(datagram(5), ("127.0.0.1", port))
            try:
                challenge, _ = s.recvfrom(64)
            except socket.timeout:
                continue
            if len(challenge) == 17:
                key = challenge[4] << 8 | challenge[5]
                s.sendto(datagram(4, key, b"\0\0" + name.encode() + b"\0"), ("127.0.0.1", port))
                return "%s:%d" % s.getsockname()
        return None
    finally:
        s.close()


def announce(port, index, name):
    source = "127.61.%d.%d" % (index >> 8, index & 255)
    return time.monotonic() if announce_from(port, source, name) else None


def converge(port, count, observers):
    prefix = "cv%d-" % int(time.time() % 100000)
    sent = {}
    seen = {path: {} for path in observers}
    done = threading.Event()

    def watch(path):
        deadline = time.monotonic() + 60 + count / 100
        while not done.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            for name in listed_names(path):
                if name.startswith(prefix) and name not in seen[path]:
                    seen[path][name] = now
            if len(seen[path]) >= count:
                return
            time.sleep(0.01)

    watchers = [threading.Thread(target=watch, args=(path,)) for path in observers]
    for w in watchers:
        w.start()
    for i in range(count):
        name = prefix + str(i)
        at = announce(port, i, name)
        if at is not None:
            sent[name] = at
        time.sleep(0.005)
    for w in watchers:
        w.join()
    done.set()
    for path in observers:
        delays = sorted((seen[path][n] - sent[n]) * 1000 for n in sent if n in seen[path])
        if not delays:
            print("%s: none of %d seen" % (path, len(sent)))
            continue
        p = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
        print("%s: %d of %d seen; p50 %.0f ms, p99 %.0f ms, largest %.0f ms"
              % (path, len(delays), len(sent), p(0.5), p(0.99), delays[-1]))


if __name__ == "__main__":
    if sys.argv[1] == "converge":
        converge(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
    elif sys.argv[1] == "listed":
        print(sum(1 for n in listed_names(sys.argv[2]) if n.startswith(sys.argv[3])))
