#!/usr/bin/env python3
"""Clients of the master's HTTP listener for bench/run-remote.sh, each bounded
in count and time, all on loopback.

  remote_clients.py scrape PORT SECONDS      GET /metrics once a second
  remote_clients.py page PORT SECONDS        what the status page asks for, with
                                             its refresh once a second
  remote_clients.py crowd PORT SECONDS       1,000 idle connections from
                                             127.0.0.2 and one client sending
                                             a header a byte a second from
                                             127.0.0.3
"""
import socket
import sys
import time


def scrape(port, seconds):
    for _ in range(seconds):
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))


def get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass


def page(port, seconds):
    for path in (b"/", b"/app.js", b"/app.css"):
        get(port, path)
    for _ in range(seconds):
        started = time.monotonic()
        for path in (b"/status.json", b"/servers.json", b"/history.json"):
            get(port, path)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))


def connect_from(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def crowd(port, seconds):
    idle = [connect_from("127.0.0.2", port) for _ in range(1000)]
    slow = connect_from("127.0.0.3", port)
    time.sleep(0.2)
    header = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" * 20
    for i in range(seconds):
        try:
            slow.send(header[i:i + 1])
        except OSError:
            pass
        time.sleep(1)
    for s in idle + [slow]:
        s.close()


if __name__ == "__main__":
    mode, port, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    {"scrape": scrape, "page": page, "crowd": crowd}[mode](port, seconds)
