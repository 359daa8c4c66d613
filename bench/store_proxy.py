#!/usr/bin/env python3
"""A small TCP proxy for bench/run-cluster.sh: it adds a delay each way
between a master and the store, as a link across sites would, and cuts the
link on demand (this kernel has no netem).

  store_proxy.py LISTEN_PORT STORE_PORT DELAY_MS
      SIGUSR1 cuts the link: every connection is closed and new ones are
      refused; SIGUSR2 restores it. Ends on SIGTERM.
"""
import asyncio
import os
import signal
import sys

listen_port, store_port, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000
cut = False
open_writers = set()


async def pipe(reader, writer):
    """Reads as data comes and writes each piece DELAY after it came."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            at, data = await queue.get()
            if data is None or cut:
                break
            await asyncio.sleep(max(0, at - loop.time()))
            if cut:
                break
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    try:
        while not cut:
            data = await reader.read(65536)
            if not data:
                break
            queue.put_nowait((loop.time() + delay, data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((0, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass
    writer.close()


async def handle(client_reader, client_writer):
    if cut:
        client_writer.close()
        return
    try:
        store_reader, store_writer = await asyncio.open_connection("127.0.0.1", store_port)
    except OSError:
        client_writer.close()
        return
    open_writers.update({client_writer, store_writer})
    await asyncio.gather(pipe(client_reader, store_writer), pipe(store_reader, client_writer))
    open_writers.difference_update({client_writer, store_writer})


def set_cut(value):
    global cut
    cut = value
    if value:
        for w in list(open_writers):
            w.close()


async def main():
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, set_cut, True)
    loop.add_signal_handler(signal.SIGUSR2, set_cut, False)
    # Ended at once: connections in flight need no goodbye.
    loop.add_signal_handler(signal.SIGTERM, os._exit, 0)
    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
