#!/usr/bin/env python3
"""A stand-in clinic service for development and end-to-end tests.

Serves the page's HTTP API and the realtime WebSocket on one port, with one test account,
a badge whose state a test can set and a record of everything it received. See README.md.
"""

import argparse
import asyncio
import signal
import ssl
import sys

from aiohttp import web

import control
import http_api
import realtime
from service_state import ServiceState
from state import (DEFAULT_BATTERY_LEVEL, Badge, BadgeState, RealtimeBehaviour,
                   RealtimeSettings)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=18080,
                        help="port to listen on; 0 picks a free one (default 18080)")
    parser.add_argument("--record-dir", help="directory for the request log and session records")
    parser.add_argument("--badge", choices=[state.value for state in BadgeState],
                        default=BadgeState.ONLINE.value, help="the badge's state at start")
    parser.add_argument("--battery", type=int, default=DEFAULT_BATTERY_LEVEL,
                        help="the badge's battery level in percent at start")
    parser.add_argument("--realtime", choices=[behaviour.value for behaviour in RealtimeBehaviour],
                        default=RealtimeBehaviour.NORMAL.value,
                        help="how realtime sessions behave until a test changes it")
    parser.add_argument("--no-cors", dest="cors", action="store_false",
                        help="send no CORS headers and answer no preflight, as a service set up "
                             "for no browser origin")
    parser.add_argument("--tls-cert", help="serve HTTPS and WSS with this PEM certificate chain")
    parser.add_argument("--tls-key", help="the private key of --tls-cert")
    options = parser.parse_args(argv)
    if not 0 <= options.battery <= 100:
        parser.error("--battery must be from 0 to 100")
    if bool(options.tls_cert) != bool(options.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return options


def _tls_context(options):
    if not options.tls_cert:
        return None
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options.tls_cert, options.tls_key)
    return context


def build_app(state, cors=True):
    app = web.Application(middlewares=[http_api.api_middleware])
    app["state"] = state
    app["cors"] = cors
    http_api.add_routes(app)
    realtime.add_routes(app)
    control.add_routes(app)
    app.on_shutdown.append(_close_open_sockets)
    return app


async def _close_open_sockets(app):
    state = app["state"]
    state.shutting_down = True
    for socket in list(state.open_sockets):
        await socket.close(code=1001, message=b"server shutdown")


def _url_host(host):
    return f"[{host}]" if ":" in host else host


async def serve(options):
    state = ServiceState(options.record_dir,
                         Badge(BadgeState(options.badge), options.battery),
                         RealtimeSettings(RealtimeBehaviour(options.realtime)))
    # No access log: its request lines would carry the login token of the WebSocket address.
    runner = web.AppRunner(build_app(state, options.cors), access_log=None)
    await runner.setup()
    try:
        tls = _tls_context(options)
        site = web.TCPSite(runner, options.host, options.port, ssl_context=tls)
        await site.start()
        port = runner.addresses[0][1]
        scheme = "https" if tls else "http"
        print(f"listening on {scheme}://{_url_host(options.host)}:{port}", flush=True)
        stopped = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signal_number, stopped.set)
        await stopped.wait()
    finally:
        await runner.cleanup()
        state.recorder.close()


def main(argv):
    options = parse_arguments(argv)
    try:
        asyncio.run(serve(options))
    except (OSError, ssl.SSLError) as error:
        print(f"clinic stand-in: cannot listen on {options.host}:{options.port}: {error}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
