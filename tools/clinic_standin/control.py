"""The test-only control interface under /__control, a prefix the page never uses."""

import json

from aiohttp import web

from state import ControlError, RealtimeSettings

CONTROL_PREFIX = "/__control"


async def _json_body(request):
    try:
        return json.loads(await request.read())
    except (UnicodeDecodeError, ValueError):
        raise ControlError("the body must be JSON") from None


def _current(state):
    return {"badge": state.badge.control_record(),
            "realtime": state.realtime_settings.control_record()}


def _answer(state):
    return web.json_response(_current(state), dumps=lambda value: json.dumps(value, ensure_ascii=False))


async def get_state(request):
    return _answer(request.app["state"])


async def set_badge(request):
    state = request.app["state"]
    try:
        state.badge.apply_control(await _json_body(request))
    except ControlError as error:
        return web.json_response({"message": str(error)}, status=400)
    return _answer(state)


async def set_realtime(request):
    state = request.app["state"]
    try:
        state.realtime_settings = RealtimeSettings.from_control(await _json_body(request))
    except ControlError as error:
        return web.json_response({"message": str(error)}, status=400)
    return _answer(state)


def add_routes(app):
    app.router.add_get(CONTROL_PREFIX + "/state", get_state)
    app.router.add_post(CONTROL_PREFIX + "/badge", set_badge)
    app.router.add_post(CONTROL_PREFIX + "/realtime", set_realtime)
