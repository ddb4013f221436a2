"""The realtime upload protocol: start, ready, binary PCM frames, end and its confirmation."""

import asyncio
import json

import aiohttp
from aiohttp import web

import account
from http_api import API_PREFIX, NOT_LOGGED_IN, failure, is_websocket_upgrade, log_request
from state import RealtimeBehaviour

# The app reads messages of up to 64 MiB; the stand-in accepts at least as much from it.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024


def _message_type(text):
    try:
        message = json.loads(text)
    except ValueError:
        return None
    if isinstance(message, dict) and isinstance(message.get("type"), str):
        return message["type"]
    return None


def _log_upgrade(request, status):
    if not is_websocket_upgrade(request):
        # The API middleware has logged a plain request already.
        return
    log_request(request, status)


class RealtimeSession:
    """One connection: answers the app's messages and records everything it receives."""

    def __init__(self, state, socket, encounter, settings):
        self._state = state
        self._socket = socket
        self._encounter = encounter
        self._settings = settings
        self._record = state.recorder.open_session(encounter)
        self._session_id = state.next_session_id()
        self._ready_sent = False
        self._ready_task = None
        self._error_sent = False
        self._frames_after_ready = 0
        self._recording_id = None
        self._ending = "disconnect"
        self._close_task = None
        self._confirm_task = None

    async def run(self):
        self._state.recorder.log_session({
            "event": "open",
            "session": self._session_id,
            "encounter": self._encounter,
            "client_request_id": self._state.client_request_id_of(self._encounter),
            "behaviour": self._settings.behaviour.value,
            "messages_file": self._record.messages_path and self._record.messages_path.name,
            "pcm_file": self._record.pcm_path and self._record.pcm_path.name,
        })
        try:
            await self._receive_until_closed()
        finally:
            if self._ending == "service_close":
                # Let the close handshake finish: the app's reply ends it.
                await self._close_task
            elif self._close_task:
                self._close_task.cancel()
            if self._confirm_task:
                self._confirm_task.cancel()
            self._record.close()
            self._state.recorder.log_session({
                "event": "closed",
                "session": self._session_id,
                "encounter": self._encounter,
                "ending": self._ending,
                "binary_frames": self._record.binary_frames,
                "pcm_bytes": self._record.pcm_bytes,
                "recording_id": self._recording_id,
            })

    async def _receive_until_closed(self):
        while True:
            message = await self._socket.receive()
            if message.type is aiohttp.WSMsgType.TEXT:
                self._record.text(message.data)
                await self._on_text(message.data)
            elif message.type is aiohttp.WSMsgType.BINARY:
                self._record.binary(message.data)
                await self._on_binary()
            elif message.type is aiohttp.WSMsgType.PING:
                await self._on_ping(message.data)
            elif message.type is aiohttp.WSMsgType.PONG:
                continue
            elif message.type is aiohttp.WSMsgType.CLOSE:
                # aiohttp reads a close frame without a status code as code 0.
                self._record.close_frame(message.data or None)
                self._ending = "close"
                return
            elif self._ending == "service_close":
                # Our own close handshake, started by the close behaviour, is under way.
                return
            elif self._state.shutting_down:
                # Closing first here keeps aiohttp from closing with a plain 1000 when the
                # handler returns, so the app learns the service is going away.
                self._ending = "shutdown"
                await self._socket.close(code=aiohttp.WSCloseCode.GOING_AWAY,
                                         message=b"server shutdown")
                return
            else:
                # Closed, closing or a broken connection: the app left without a close frame.
                self._record.disconnect()
                return

    async def _on_ping(self, data):
        # Answered as aiohttp would by itself, unless the service is told to answer none.
        if not self._settings.answer_pings:
            return
        try:
            await self._socket.pong(data)
        except ConnectionError:
            pass

    async def _send(self, message):
        text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
        try:
            await self._socket.send_str(text)
        except ConnectionError:
            # The app has gone; the receive loop sees the end next.
            return
        self._record.sent(text)

    async def _send_ready(self):
        if self._settings.ready_delay_ms:
            await asyncio.sleep(self._settings.ready_delay_ms / 1000)
        await self._send({"type": "ready"})
        self._ready_sent = True
        if self._settings.behaviour is RealtimeBehaviour.CLOSE:
            self._close_task = asyncio.ensure_future(self._close_later())
        await self._maybe_send_error()

    async def _close_later(self):
        await asyncio.sleep(self._settings.after_ms / 1000)
        self._ending = "service_close"
        await self._socket.close(code=aiohttp.WSCloseCode.OK)
        # Called beside a pending receive(), aiohttp 3.8's close() sends the close frame but
        # reads at most one message of the app's; closing on unread audio would then reset the
        # connection instead of finishing the handshake. Read on until the app's close reply.
        if self._socket.close_code not in (None, aiohttp.WSCloseCode.ABNORMAL_CLOSURE):
            return
        reader = self._socket._reader
        while True:
            try:
                message = await asyncio.wait_for(reader.read(), 10)
            except (asyncio.TimeoutError, aiohttp.EofStream):
                return
            if message.type is aiohttp.WSMsgType.BINARY:
                self._record.binary(message.data)
            elif message.type not in (aiohttp.WSMsgType.TEXT, aiohttp.WSMsgType.PING,
                                      aiohttp.WSMsgType.PONG):
                return

    async def _on_text(self, text):
        message_type = _message_type(text)
        if message_type == "start":
            if self._settings.ready_delay_ms:
                # Keep receiving meanwhile, so early frames land in the record in order.
                self._ready_task = asyncio.ensure_future(self._send_ready())
            else:
                await self._send_ready()
        elif message_type == "end":
            if self._settings.behaviour is not RealtimeBehaviour.NO_CONFIRM:
                await self._on_end()

    async def _on_end(self):
        if self._settings.confirm_delay_ms:
            # Keep receiving meanwhile: the app may ping or close while it waits.
            if self._confirm_task is None:
                self._confirm_task = asyncio.ensure_future(self._confirm_later())
        else:
            await self._confirm()

    async def _confirm_later(self):
        await asyncio.sleep(self._settings.confirm_delay_ms / 1000)
        await self._confirm()

    async def _confirm(self):
        if self._recording_id is None:
            self._recording_id = self._state.next_recording_id()
        if self._settings.ping_before_confirm:
            try:
                await self._socket.ping()
            except ConnectionError:
                return
            self._record.ping()
        await self._send({"type": "end", "recording_saved": True,
                          "recording_id": self._recording_id})

    async def _on_binary(self):
        if self._ready_sent:
            self._frames_after_ready += 1
            await self._maybe_send_error()

    async def _maybe_send_error(self):
        if (self._settings.behaviour is RealtimeBehaviour.ERROR and not self._error_sent
                and self._frames_after_ready >= self._settings.after_frames):
            self._error_sent = True
            await self._send({"type": "error", "error": self._settings.error})


async def realtime_socket(request):
    state = request.app["state"]
    encounter = request.match_info["encounter"]
    settings = state.realtime_settings
    if request.query.get("access_token") != account.TOKEN:
        _log_upgrade(request, 401)
        return failure(NOT_LOGGED_IN, 401)
    if settings.behaviour is RealtimeBehaviour.REFUSE:
        _log_upgrade(request, 401)
        return failure("实时会话被拒绝", 401)
    if settings.upgrade_delay_ms:
        await asyncio.sleep(settings.upgrade_delay_ms / 1000)
    # Pings are answered by the session itself, which may be told to answer none.
    socket = web.WebSocketResponse(max_msg_size=MAX_MESSAGE_BYTES, autoping=False)
    if not socket.can_prepare(request).ok:
        _log_upgrade(request, 400)
        return failure("需要 WebSocket 连接", 400)
    await socket.prepare(request)
    _log_upgrade(request, 101)
    state.open_sockets.add(socket)
    try:
        await RealtimeSession(state, socket, encounter, settings).run()
    finally:
        state.open_sockets.discard(socket)
    return socket


def add_routes(app):
    # Only decimal encounter ids match, so the id is safe to use in a file name.
    app.router.add_get(API_PREFIX + "/emr/realtime/{encounter:[0-9]{1,19}}", realtime_socket)
