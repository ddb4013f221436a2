#!/usr/bin/env python3
"""An HTTP proxy that refuses tunnels (CONNECT) to one address and hands every other request
on to an upstream proxy unchanged: the page's plain requests to that address get through, the
recording's tunnel does not, as behind a proxy whose rules forbid it. Tunnels elsewhere pass,
so the web view never meets the refusal (a 407 there would open its password dialog). The
status of the refusal is read from a file at each tunnel, so a test can change it while the
app runs.

Usage: refusing_proxy.py PORT STATUS_FILE UPSTREAM_PORT HOST:PORT; prints "listening" once it
listens."""

import asyncio
import sys

REASONS = {403: "Forbidden", 407: "Proxy Authentication Required", 502: "Bad Gateway"}


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def handle(reader, writer, status_file, upstream_port, refused):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    if head.startswith(b"CONNECT " + refused.encode() + b" "):
        with open(status_file) as file:
            status = int(file.read())
        extra = 'Proxy-Authenticate: Basic realm="clinic"\r\n' if status == 407 else ""
        writer.write(f"HTTP/1.1 {status} {REASONS[status]}\r\n{extra}Content-Length: 0\r\n"
                     "Connection: close\r\n\r\n".encode())
        await writer.drain()
        writer.close()
        return
    upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    upstream_writer.write(head)
    await asyncio.gather(pipe(reader, upstream_writer), pipe(upstream_reader, writer))


async def main(port, status_file, upstream_port, refused):
    server = await asyncio.start_server(
        lambda reader, writer: handle(reader, writer, status_file, upstream_port, refused),
        "127.0.0.1", port)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]))
