#!/usr/bin/env python3
"""Clients that lean on the master's doors for bench/run-doors.sh, each
bounded in count and time, all on loopback.

  doors_clients.py chunk HTTP_PORT SECONDS
      a chunked GET whose chunk-size line is 20,000 zeros, sent and closed
      at once, every 10 seconds
  doors_clients.py trickle HTTP_PORT SECONDS
      16 addresses x 16 connections, each sending a header line every 2 s
  doors_clients.py scraper HTTP_PORT SECONDS
      from another address, GET /metrics once a second; prints how many
      were answered
  doors_clients.py http HTTP_PORT SECONDS [PATH]
      GET /servers.json (or PATH) in a loop, reading every byte
  doors_clients.py slow HTTP_PORT SECONDS
      GET /servers.json with a small receive buffer, 512 bytes every 50 ms
  doors_clients.py ages UDP_PORT SECONDS
      from 127.0.30.1, a query for the list's first packet every 100 ms;
      prints the longest wait for an answer, in ms
  doors_clients.py ctl SOCKET SECONDS [--json | COMMAND]
      `list` (or `list --json`, or COMMAND) on the control socket in a loop
"""
import socket
import sys
import time

HOST = b"Host: 127.0.0.1\r\n"


def until(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        yield


def chunk(port, seconds):
    request = (b"GET /metrics HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"
               + b"0" * 20000 + b"1\r\nx\r\n0\r\n\r\n")
    for _ in until(seconds):
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(request)
        except OSError:
            pass
        time.sleep(max(0.0, 10.0 - (time.monotonic() - started)))


def connected_from(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        pass
    s.setblocking(False)
    return s


def trickle(port, seconds):
    slow = [connected_from("127.0.10.%d" % a, port) for a in range(1, 17) for _ in range(16)]
    for s in slow:
        try:
            s.send(b"GET /metrics HTTP/1.1\r\n")
        except OSError:
            pass
    for i in until(seconds):
        time.sleep(2)
        for s in slow:
            try:
                s.send(b"X-Trickle: %d\r\n" % time.monotonic_ns())
            except OSError:
                pass
    for s in slow:
        s.close()


def scraper(port, seconds):
    answered = asked = 0
    for _ in until(seconds):
        started = time.monotonic()
        asked += 1
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(1.0)
            s.bind(("127.0.20.1", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /metrics HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
            answer = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
            if answer.startswith(b"HTTP/1.1 200"):
                answered += 1
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    print("%d of %d" % (answered, asked))


def http(port, seconds, path="/servers.json"):
    for _ in until(seconds):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
                while s.recv(1 << 20):
                    pass
        except OSError:
            time.sleep(0.1)


def slow(port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /servers.json HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
        for _ in until(seconds):
            try:
                if not s.recv(512):
                    break
            except socket.timeout:
                pass
            time.sleep(0.05)
    except OSError:
        pass
    s.close()


def ages(port, seconds):
    query = bytes([16, 3, 1, 0, 0, 0, 0, 0])
    longest = 0.0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.30.1", 0))
        for _ in until(seconds):
            sent = time.monotonic()
            s.settimeout(5)
            s.sendto(query, ("127.0.0.1", port))
            try:
                s.recv(65536)
                waited = time.monotonic() - sent
            except socket.timeout:
                waited = 5.0
            longest = max(longest, waited)
            # The rest of the answer, and then the pace.
            s.settimeout(0.1)
            try:
                while s.recv(65536):
                    pass
            except socket.timeout:
                pass
    print("%.0f" % (longest * 1000))


def ctl(path, seconds, command="list"):
    line = command.encode() + b"\n"
    for _ in until(seconds):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(path)
                s.sendall(line)
                while s.recv(1 << 20):
                    pass
        except OSError:
            time.sleep(0.1)


if __name__ == "__main__":
    mode, where, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    extra = sys.argv[4:]
    if mode == "ctl":
        ctl(where, seconds, "list --json" if extra == ["--json"] else " ".join(extra) or "list")
    elif mode == "http":
        http(int(where), seconds, *extra)
    else:
        {"chunk": chunk, "trickle": trickle, "scraper": scraper, "slow": slow, "ages": ages}[mode](int(where), seconds)
