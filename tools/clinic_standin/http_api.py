"""The clinic service's HTTP API under /api/v1, as the page calls it."""

import asyncio
import json

from aiohttp import web

import account
from records import REDACTED, redact_unless

API_PREFIX = "/api/v1"
ALLOWED_METHODS = "GET, POST, PATCH, OPTIONS"
ALLOWED_HEADERS = "Content-Type, Authorization"
LOGGED_HEADERS = ("Content-Type", "Authorization", "Origin", "Access-Control-Request-Method",
                  "Access-Control-Request-Headers", "Upgrade")


def answer(data, status=200):
    return web.json_response({"data": data}, status=status, dumps=_dumps)


def failure(message, status):
    return web.json_response({"message": message}, status=status, dumps=_dumps)


def _dumps(value):
    return json.dumps(value, ensure_ascii=False)


def logged_headers(request):
    headers = {}
    for name in LOGGED_HEADERS:
        value = request.headers.get(name)
        if value is None:
            continue
        if name == "Authorization":
            value = redact_unless(value, account.BEARER)
        headers[name.lower()] = value
    return headers


def logged_query(request):
    query = {}
    for name, value in request.query.items():
        query[name] = redact_unless(value, account.TOKEN) if name == "access_token" else value
    return query


def logged_body(raw):
    """The JSON body as the log keeps it: parsed, with a password other than the test one hidden."""
    if not raw:
        return {}
    try:
        body = json.loads(raw)
    except (UnicodeDecodeError, ValueError):
        return {"body_text": REDACTED, "body_bytes": len(raw)}
    if isinstance(body, dict) and isinstance(body.get("password"), str):
        body = {**body, "password": redact_unless(body["password"], account.PASSWORD)}
    elif isinstance(body, dict) and "password" in body:
        body = {**body, "password": REDACTED}
    return {"body": body}


def log_request(request, status, raw=b""):
    """Writes one entry of the request log; plain requests and WebSocket upgrades share its shape."""
    request.app["state"].recorder.log_request({
        "method": request.method,
        "path": request.path,
        "query": logged_query(request),
        "headers": logged_headers(request),
        **logged_body(raw),
        "status": status,
    })


def _cors_headers(request):
    origin = request.headers.get("Origin")
    if origin is None or not request.app["cors"]:
        return {}
    # The page's origin is the app's own scheme, so every answer must name it.
    return {"Access-Control-Allow-Origin": origin, "Vary": "Origin"}


def is_websocket_upgrade(request):
    return request.headers.get("Upgrade", "").lower() == "websocket"


@web.middleware
async def api_middleware(request, handler):
    """Answers CORS preflights, adds CORS headers and logs each API request with its status.
    Without CORS a preflight is a request like any other, which no route takes."""
    if not request.path.startswith(API_PREFIX + "/") or is_websocket_upgrade(request):
        # Upgrades are logged by the realtime handler when it answers them.
        return await handler(request)
    raw = await request.read()
    if request.method == "OPTIONS" and request.app["cors"]:
        response = web.Response(status=204, headers={
            **_cors_headers(request),
            "Access-Control-Allow-Methods": ALLOWED_METHODS,
            "Access-Control-Allow-Headers": ALLOWED_HEADERS,
            "Access-Control-Max-Age": "600",
        })
    else:
        try:
            response = await handler(request)
        except web.HTTPException as error:
            response = failure(error.reason, error.status)
        response.headers.update(_cors_headers(request))
    log_request(request, response.status, raw)
    return response


def _authorised(request):
    return request.headers.get("Authorization") == account.BEARER


async def _json_object(request):
    try:
        body = json.loads(await request.read() or b"null")
    except (UnicodeDecodeError, ValueError):
        return None
    return body if isinstance(body, dict) else None


NOT_LOGGED_IN = "未登录或登录已过期"


async def get_captcha(request):
    state = request.app["state"]
    return answer({"captcha_id": state.issue_captcha_id(),
                   "image_data": state.captcha_image_data})


async def login_institution(request):
    state = request.app["state"]
    body = await _json_object(request)
    if body is None:
        return failure("请求格式错误", 400)
    if not state.captcha_id_known(body.get("captcha_id")) or \
            body.get("captcha_code") != account.CAPTCHA_CODE:
        return failure("验证码错误", 400)
    if body.get("phone") != account.PHONE or body.get("password") != account.PASSWORD:
        return failure("手机号或密码错误", 401)
    return answer({"token": account.TOKEN, "user": dict(account.USER)})


async def badge_status(request):
    if not _authorised(request):
        return failure(NOT_LOGGED_IN, 401)
    return answer(request.app["state"].badge.status_record())


def _badge_action(act):
    """A badge action: the badge's status after it, or 409 with the badge's refusal."""
    async def handle(request):
        if not _authorised(request):
            return failure(NOT_LOGGED_IN, 401)
        badge = request.app["state"].badge
        refusal = act(badge)
        await asyncio.sleep(badge.answer_delay_ms / 1000)
        if refusal is not None:
            return failure(refusal, 409)
        return answer(badge.status_record())
    return handle


badge_start_recording = _badge_action(lambda badge: badge.start_recording())
badge_stop_recording = _badge_action(lambda badge: badge.stop_recording())


async def create_realtime_session(request):
    if not _authorised(request):
        return failure(NOT_LOGGED_IN, 401)
    body = await _json_object(request)
    if body is None:
        return failure("请求格式错误", 400)
    encounter_id = request.app["state"].encounter_for(body.get("client_request_id"))
    return answer({
        "encounter_id": encounter_id,
        "record_id": f"rec-{encounter_id}",
        "patient_snapshot": {"name": "测试患者", "gender": "女", "age": 36},
    })


def add_routes(app):
    app.router.add_get(API_PREFIX + "/auth/captcha", get_captcha)
    app.router.add_post(API_PREFIX + "/auth/login/institution", login_institution)
    app.router.add_get(API_PREFIX + "/badge-devices/me", badge_status)
    app.router.add_post(API_PREFIX + "/badge-devices/me/actions/start-recording",
                        badge_start_recording)
    app.router.add_post(API_PREFIX + "/badge-devices/me/actions/stop-recording",
                        badge_stop_recording)
    app.router.add_post(API_PREFIX + "/emr/realtime/sessions", create_realtime_session)
