#!/usr/bin/python3
"""A clinic-service stand-in built on the websockets library, for interoperability tests.

It prints "PORT <n>" once it listens, "SNI <name>" for each TLS client hello that names a
server, and "READY-SEEN" once the client has answered the ping sent right after "ready"
(from then on the client streams audio). The confirmation's recording_id is the number of
audio bytes received times 1000 plus the duration, so the test can check both.
"""
import argparse
import asyncio
import json
import ssl
import sys

import websockets


def say(line):
    print(line, flush=True)


async def handle(websocket, *_):
    if await websocket.recv() != '{"type":"start"}':
        await websocket.send(json.dumps({"type": "error", "error": "bad start"}))
        return
    await websocket.send('{"type":"ready"}')
    await (await websocket.ping(b"sync"))
    say("READY-SEEN")
    received = 0
    async for message in websocket:
        if isinstance(message, bytes):
            received += len(message)
            continue
        end = json.loads(message)
        if end.get("type") == "end":
            await websocket.send(json.dumps({
                "type": "end",
                "recording_saved": True,
                "recording_id": received * 1000 + end["duration_seconds"],
            }))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()
    context = None
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        context.sni_callback = lambda _socket, name, _context: say(f"SNI {name}") if name else None
    async with websockets.serve(handle, "127.0.0.1", 0, ssl=context, compression=None) as server:
        say(f"PORT {server.sockets[0].getsockname()[1]}")
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
