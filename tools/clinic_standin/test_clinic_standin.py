#!/usr/bin/env python3
"""Self-test of the stand-in clinic service: a real process on a free loopback port,
driven over real HTTP and WebSocket connections."""

import asyncio
import base64
import os
import io
import json
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import aiohttp
from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import account  # noqa: E402

ORIGIN = "app://localhost"
START = '{"type":"start"}'
END = ('{"duration_seconds":3,"file_name":"realtime-consultation.pcm",'
       '"mime_type":"audio/pcm","type":"end"}')
WAIT_SECONDS = 15


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    header = bytes([0x80 | opcode, 0x80 | len(payload)])  # short payloads only
    return header + mask + bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload))


def read_jsonl(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


async def wait_until(predicate, what):
    deadline = asyncio.get_running_loop().time() + WAIT_SECONDS
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.02)


class StandinTestCase(unittest.IsolatedAsyncioTestCase):
    """Starts a fresh stand-in for every test, so no test sees another's badge or files."""

    FLAGS = ()
    SCHEME = "http"

    def extra_flags(self):
        return ()

    async def asyncSetUp(self):
        self.record_dir = pathlib.Path(tempfile.mkdtemp(prefix="clinic-standin-test-"))
        self.addCleanup(shutil.rmtree, self.record_dir, ignore_errors=True)
        self.process = await asyncio.create_subprocess_exec(
            sys.executable, str(HERE / "clinic_standin.py"), "--port", "0",
            "--record-dir", str(self.record_dir), *self.FLAGS, *self.extra_flags(),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        line = await asyncio.wait_for(self.process.stdout.readline(), WAIT_SECONDS)
        prefix = f"listening on {self.SCHEME}://127.0.0.1:"
        self.assertTrue(line.decode().startswith(prefix), line)
        self.base = line.decode().strip().removeprefix("listening on ")
        self.port = int(self.base.rsplit(":", 1)[1])
        self.http = aiohttp.ClientSession()

    async def asyncTearDown(self):
        await self.http.close()
        await self.stop_standin()

    async def stop_standin(self):
        if self.process.returncode is not None:
            return
        self.process.terminate()
        _, stderr = await asyncio.wait_for(self.process.communicate(), WAIT_SECONDS)
        self.assertEqual(self.process.returncode, 0)
        # Handler failures show up as logged tracebacks, so a clean run writes nothing here.
        self.assertEqual(stderr.decode(), "")

    async def api(self, method, path, body=None, token=account.TOKEN, raw=None, headers=None):
        all_headers = {"Content-Type": "application/json", "Origin": ORIGIN, **(headers or {})}
        if token:
            all_headers["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (None if body is None else json.dumps(body))
        async with self.http.request(method, self.base + "/api/v1" + path, data=data,
                                     headers=all_headers) as response:
            text = await response.text()
            return response.status, (json.loads(text) if text else None), response.headers

    async def control(self, path, body):
        async with self.http.post(self.base + "/__control" + path, data=json.dumps(body)) as response:
            return response.status, await response.json()

    def ws_url(self, encounter, token=account.TOKEN):
        url = f"ws://127.0.0.1:{self.port}/api/v1/emr/realtime/{encounter}"
        return url if token is None else url + "?access_token=" + token

    async def create_session(self, client_request_id):
        status, answer, _ = await self.api("POST", "/emr/realtime/sessions", {
            "client_request_id": client_request_id,
            "document_type": "门诊病历", "visit_type": "初诊"})
        self.assertEqual(status, 200)
        return answer["data"]

    async def new_encounter(self):
        return (await self.create_session(str(uuid.uuid4())))["encounter_id"]

    async def receive_json(self, socket):
        message = await socket.receive(timeout=WAIT_SECONDS)
        self.assertEqual(message.type, aiohttp.WSMsgType.TEXT, message)
        return json.loads(message.data)

    def requests_log(self):
        return read_jsonl(self.record_dir / "requests.jsonl")

    def sessions_log(self):
        return read_jsonl(self.record_dir / "sessions.jsonl")

    async def wait_for_session_end(self, count=1):
        await wait_until(lambda: len([e for e in self.sessions_log() if e["event"] == "closed"])
                         >= count, "the session's end in sessions.jsonl")
        return [e for e in self.sessions_log() if e["event"] == "closed"]


class HttpApiTest(StandinTestCase):
    async def test_cors_preflight_and_cross_origin_answers(self):
        async with self.http.options(self.base + "/api/v1/auth/login/institution", headers={
                "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "content-type,authorization"}) as response:
            self.assertIn(response.status, (200, 204))
            self.assertEqual(response.headers["Access-Control-Allow-Origin"], ORIGIN)
            allowed = {h.strip().lower()
                       for h in response.headers["Access-Control-Allow-Headers"].split(",")}
            self.assertLessEqual({"content-type", "authorization"}, allowed)
            self.assertIn("POST", response.headers["Access-Control-Allow-Methods"])
        # The page reads the bodies of failures too, so they need the header as well.
        for path, token, expected_status in [("/auth/captcha", None, 200),
                                             ("/badge-devices/me", None, 401),
                                             ("/no-such-endpoint", account.TOKEN, 404)]:
            with self.subTest(path=path):
                status, answer, headers = await self.api("GET", path, token=token)
                self.assertEqual(status, expected_status)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"), ORIGIN)
                self.assertIsInstance(answer, dict)

    async def test_captcha_is_a_real_png_with_a_fresh_id(self):
        _, first, _ = await self.api("GET", "/auth/captcha", token=None)
        _, second, _ = await self.api("GET", "/auth/captcha", token=None)
        self.assertNotEqual(first["data"]["captcha_id"], second["data"]["captcha_id"])
        # The page builds the data URL from image_data only when captcha_image is absent.
        self.assertNotIn("captcha_image", first["data"])
        image = Image.open(io.BytesIO(base64.b64decode(first["data"]["image_data"],
                                                       validate=True)))
        self.assertEqual(image.format, "PNG")
        self.assertEqual(image.size, (120, 40))
        darkest, lightest = image.convert("L").getextrema()
        self.assertGreater(lightest - darkest, 100, "the image shows no code")

    async def test_login(self):
        _, captcha, _ = await self.api("GET", "/auth/captcha", token=None)
        good = {"phone": account.PHONE, "password": account.PASSWORD,
                "captcha_id": captcha["data"]["captcha_id"], "captcha_code": account.CAPTCHA_CODE,
                "remember": True}
        status, answer, _ = await self.api("POST", "/auth/login/institution", good, token=None)
        self.assertEqual(status, 200)
        self.assertEqual(answer["data"]["token"], account.TOKEN)
        user = answer["data"]["user"]
        self.assertEqual(user["phone"], account.PHONE)
        for key, kind in [("id", int), ("name", str), ("role_code", str), ("role_name", str),
                          ("department_name", str), ("tenant_id", int), ("tenant_name", str)]:
            self.assertIsInstance(user[key], kind, key)

        cases = [
            ("wrong code", {"captcha_code": "1234"}, 400, "验证码错误"),
            ("unknown captcha", {"captcha_id": "never-issued"}, 400, "验证码错误"),
            ("no captcha loaded", {"captcha_id": ""}, 400, "验证码错误"),
            ("wrong password", {"password": "my-real-password"}, 401, "手机号或密码错误"),
            ("wrong phone", {"phone": "13900000000"}, 401, "手机号或密码错误"),
        ]
        for name, change, expected_status, expected_message in cases:
            with self.subTest(name):
                status, answer, _ = await self.api("POST", "/auth/login/institution",
                                                   {**good, **change}, token=None)
                self.assertEqual((status, answer), (expected_status, {"message": expected_message}))
        status, answer, _ = await self.api("POST", "/auth/login/institution", raw="{not json",
                                           token=None)
        self.assertEqual(status, 400)

        logins = [entry for entry in self.requests_log()
                  if entry["path"] == "/api/v1/auth/login/institution"]
        self.assertEqual(logins[0]["body"], good)
        self.assertEqual(logins[0]["status"], 200)
        # A password that is not the published test one never reaches the log.
        self.assertNotIn("my-real-password", (self.record_dir / "requests.jsonl").read_text())
        self.assertIn({**good, "password": "<redacted>"}, [entry.get("body") for entry in logins])

    async def test_badge_status_follows_the_control_interface(self):
        cases = [
            ({"state": "none"}, {"device_no": None, "device_id": None, "is_online": False}),
            ({"state": "online"}, {"device_no": "BADGE-0001", "device_id": 1, "is_online": True,
                                   "is_recording": False, "battery_level": 80}),
            ({"state": "offline"}, {"is_online": False, "is_recording": False}),
            ({"state": "recording"}, {"is_online": True, "is_recording": True}),
            ({"battery_level": 15}, {"is_recording": True, "battery_level": 15}),
            ({"state": "online", "battery_level": None}, {"is_online": True, "battery_level": None}),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                status, _ = await self.control("/badge", body)
                self.assertEqual(status, 200)
                status, answer, _ = await self.api("GET", "/badge-devices/me")
                self.assertEqual(status, 200)
                self.assertEqual({key: answer["data"].get(key) for key in expected}, expected)

    async def test_invalid_control_requests_change_nothing(self):
        await self.control("/badge", {"state": "offline", "battery_level": 50})
        for path, body in [("/badge", {"state": "asleep"}),
                           ("/badge", {"state": "online", "battery_level": 101}),
                           ("/badge", {"state": "online", "battery_level": "15"}),
                           ("/badge", {"state": "online", "colour": "red"}),
                           ("/badge", {"answer_delay_ms": -1}),
                           ("/badge", ["online"]),
                           ("/realtime", {"behaviour": "sometimes"}),
                           ("/realtime", {}),
                           ("/realtime", {"behaviour": "error", "after_frames": -1}),
                           ("/realtime", {"behaviour": "normal", "upgrade_delay_ms": "1"}),
                           ("/realtime", {"behaviour": "normal", "confirm_delay_ms": -5}),
                           ("/realtime", {"behaviour": "normal", "ping_before_confirm": 1}),
                           ("/realtime", {"behaviour": "normal",
                                          "answer_pings": "no"})]:
            with self.subTest(path=path, body=body):
                status, answer = await self.control(path, body)
                self.assertEqual(status, 400)
                self.assertIn("message", answer)
        async with self.http.get(self.base + "/__control/state") as response:
            self.assertEqual(await response.json(), {
                "badge": {"state": "offline", "battery_level": 50, "answer_delay_ms": 0},
                "realtime": {"behaviour": "normal", "error": "实时会话异常", "after_frames": 0,
                             "ready_delay_ms": 0, "after_ms": 0, "upgrade_delay_ms": 0,
                             "confirm_delay_ms": 0, "ping_before_confirm": False,
                             "answer_pings": True}})

    async def test_a_badge_action_is_carried_out_before_its_late_answer(self):
        await self.control("/badge", {"state": "online", "answer_delay_ms": 600})
        started = asyncio.get_running_loop().time()
        action = asyncio.ensure_future(
            self.api("POST", "/badge-devices/me/actions/start-recording", {}))
        await asyncio.sleep(0.2)
        self.assertFalse(action.done())
        _, badge, _ = await self.api("GET", "/badge-devices/me")
        self.assertTrue(badge["data"]["is_recording"])
        status, _, _ = await action
        self.assertEqual(status, 200)
        self.assertGreaterEqual(asyncio.get_running_loop().time() - started, 0.6)

    async def test_badge_actions(self):
        start = "/badge-devices/me/actions/start-recording"
        stop = "/badge-devices/me/actions/stop-recording"
        steps = [
            ("online", start, 200, True),
            (None, start, 409, True),
            (None, stop, 200, False),
            (None, stop, 409, False),
            ("offline", start, 409, False),
            ("none", start, 409, False),
        ]
        for state, path, expected_status, recording_after in steps:
            with self.subTest(state=state, path=path):
                if state:
                    await self.control("/badge", {"state": state})
                status, answer, _ = await self.api("POST", path, {})
                self.assertEqual(status, expected_status, answer)
                if status != 200:
                    self.assertIsInstance(answer["message"], str)
                _, badge, _ = await self.api("GET", "/badge-devices/me")
                self.assertEqual(badge["data"]["is_recording"], recording_after)

        await self.control("/badge", {"state": "recording"})
        status, _, _ = await self.api("POST", stop, {"encounter_id": 57})
        self.assertEqual(status, 200)
        for path in ("/badge-devices/me", start, stop):
            with self.subTest(unauthorised=path):
                method = "GET" if path == "/badge-devices/me" else "POST"
                status, answer, _ = await self.api(method, path, {}, token="someone-elses-token")
                self.assertEqual(status, 401)

        actions = [(entry["path"].removeprefix("/api/v1"), entry.get("body"),
                    entry["headers"].get("authorization"))
                   for entry in self.requests_log() if "/actions/" in entry["path"]]
        self.assertEqual(actions[0], (start, {}, account.BEARER))
        self.assertIn((stop, {"encounter_id": 57}, account.BEARER), actions)
        self.assertIn((start, {}, "<redacted>"), actions)
        self.assertNotIn("someone-elses-token", (self.record_dir / "requests.jsonl").read_text())

    async def test_realtime_sessions_get_fresh_encounters(self):
        first = await self.new_encounter()
        second = await self.new_encounter()
        self.assertIsInstance(first, int)
        self.assertGreater(first, 0)
        self.assertNotEqual(first, second)
        _, answer, _ = await self.api("POST", "/emr/realtime/sessions", {"visit_type": "初诊"})
        self.assertIsInstance(answer["data"]["record_id"], str)
        self.assertIsInstance(answer["data"]["patient_snapshot"], dict)
        status, _, _ = await self.api("POST", "/emr/realtime/sessions", {}, token=None)
        self.assertEqual(status, 401)

    async def test_a_retried_creation_answers_the_same_encounter(self):
        kept, other = str(uuid.uuid4()), str(uuid.uuid4())
        first = await self.create_session(kept)
        self.assertNotEqual((await self.create_session(other))["encounter_id"],
                            first["encounter_id"])
        self.assertEqual(await self.create_session(kept), first)
        # Without an id every creation is a new encounter.
        _, without_a, _ = await self.api("POST", "/emr/realtime/sessions", {"visit_type": "初诊"})
        _, without_b, _ = await self.api("POST", "/emr/realtime/sessions", {"client_request_id": ""})
        self.assertEqual(len({first["encounter_id"], without_a["data"]["encounter_id"],
                              without_b["data"]["encounter_id"]}), 3)
        # Each session's record names the id its encounter was created with.
        async with self.http.ws_connect(self.ws_url(first["encounter_id"])):
            pass
        async with self.http.ws_connect(self.ws_url(without_a["data"]["encounter_id"])):
            pass
        await self.wait_for_session_end(2)
        opened = [(e["encounter"], e["client_request_id"]) for e in self.sessions_log()
                  if e["event"] == "open"]
        self.assertEqual(opened, [(str(first["encounter_id"]), kept),
                                  (str(without_a["data"]["encounter_id"]), None)])


class RealtimeTest(StandinTestCase):
    async def test_session_is_answered_and_recorded(self):
        encounter = await self.new_encounter()
        frames = [bytes(range(256)) * 4, b"", b"\x01\x00\xff\x7f"]
        async with self.http.ws_connect(self.ws_url(encounter)) as socket:
            await socket.send_str(START)
            self.assertEqual(await self.receive_json(socket), {"type": "ready"})
            for frame in frames:
                await socket.send_bytes(frame)
            pcm_path = self.record_dir / f"{encounter}.pcm"
            # The audio is readable while the session still runs.
            await wait_until(lambda: pcm_path.read_bytes() == b"".join(frames), "the PCM on disk")
            await socket.send_str(" not json ")
            await socket.send_str(END)
            confirmation = await self.receive_json(socket)
            self.assertEqual(confirmation["type"], "end")
            self.assertIs(confirmation["recording_saved"], True)
            self.assertIsInstance(confirmation["recording_id"], int)
        closed = await self.wait_for_session_end()

        messages = read_jsonl(self.record_dir / f"{encounter}.jsonl")
        self.assertEqual([entry["seq"] for entry in messages], list(range(1, 10)))
        self.assertEqual([{k: v for k, v in entry.items() if k != "seq"} for entry in messages], [
            {"kind": "text", "text": START},
            {"kind": "sent", "text": '{"type":"ready"}'},
            {"kind": "binary", "bytes": 1024},
            {"kind": "binary", "bytes": 0},
            {"kind": "binary", "bytes": 4},
            {"kind": "text", "text": " not json "},
            {"kind": "text", "text": END},
            {"kind": "sent", "text": json.dumps(confirmation, separators=(",", ":"))},
            {"kind": "close", "code": 1000},
        ])
        self.assertEqual(closed[0], {
            "event": "closed", "session": 1, "encounter": str(encounter), "ending": "close",
            "binary_frames": 3, "pcm_bytes": 1028,
            "recording_id": confirmation["recording_id"]})
        upgrade = [e for e in self.requests_log() if e["path"].startswith("/api/v1/emr/realtime/1")]
        self.assertEqual(upgrade[0]["status"], 101)
        self.assertEqual(upgrade[0]["query"], {"access_token": account.TOKEN})

    async def test_close_without_status_code_and_dropped_connection_are_told_apart(self):
        # The app closes without a status code, which no ready-made client here can send.
        cases = [("close frame without a code", masked_frame(0x8, b""),
                  {"kind": "close", "code": None}, "close"),
                 ("dropped connection", b"", {"kind": "disconnect"}, "disconnect")]
        for number, (name, last_bytes, last_entry, ending) in enumerate(cases, start=1):
            with self.subTest(name):
                encounter = await self.new_encounter()
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
                key = base64.b64encode(os.urandom(16)).decode()
                writer.write((f"GET /api/v1/emr/realtime/{encounter}?access_token={account.TOKEN}"
                              f" HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                              "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                              f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n"
                              ).encode())
                status_line = await asyncio.wait_for(reader.readline(), WAIT_SECONDS)
                self.assertTrue(status_line.startswith(b"HTTP/1.1 101"), status_line)
                writer.write(masked_frame(0x1, START.encode()) + masked_frame(0x2, b"\x01\x02")
                             + last_bytes)
                messages_path = self.record_dir / f"{encounter}.jsonl"
                await wait_until(lambda: len(read_jsonl(messages_path)) >= 3, "the frames on record")
                writer.close()
                closed = await self.wait_for_session_end(number)
                self.assertEqual(read_jsonl(messages_path)[-1], {"seq": 4, **last_entry})
                self.assertEqual(closed[-1]["ending"], ending)

    async def test_shutdown_closes_open_sessions_as_going_away(self):
        encounter = await self.new_encounter()
        async with self.http.ws_connect(self.ws_url(encounter)) as socket:
            await socket.send_str(START)
            await self.receive_json(socket)
            await self.stop_standin()
            message = await socket.receive(timeout=WAIT_SECONDS)
            self.assertEqual((message.type, message.data), (aiohttp.WSMsgType.CLOSE, 1001))
        closed = await self.wait_for_session_end()
        self.assertEqual(closed[0]["ending"], "shutdown")
        self.assertEqual(read_jsonl(self.record_dir / f"{encounter}.jsonl"),
                         [{"seq": 1, "kind": "text", "text": START},
                          {"seq": 2, "kind": "sent", "text": '{"type":"ready"}'}])

    async def test_upgrade_refusals(self):
        encounter = await self.new_encounter()
        cases = [
            ("wrong token", self.ws_url(encounter, "someone-elses-token"), "normal", 401),
            ("no token", self.ws_url(encounter, None), "normal", 401),
            ("refused", self.ws_url(encounter), "refuse", 401),
            ("encounter not a number", self.ws_url("abc"), "normal", 404),
            ("path outside the record directory", self.ws_url("..%2F..%2Fescape"), "normal", 404),
        ]
        for name, url, behaviour, expected_status in cases:
            with self.subTest(name):
                await self.control("/realtime", {"behaviour": behaviour})
                with self.assertRaises(aiohttp.WSServerHandshakeError) as refusal:
                    async with self.http.ws_connect(url):
                        pass
                self.assertEqual(refusal.exception.status, expected_status)
        self.assertEqual(self.sessions_log(), [])
        self.assertEqual(sorted(p.name for p in self.record_dir.iterdir()),
                         ["requests.jsonl", "sessions.jsonl"])
        self.assertNotIn("someone-elses-token", (self.record_dir / "requests.jsonl").read_text())

    async def test_upgrade_answer_held_back(self):
        await self.control("/realtime", {"behaviour": "normal", "upgrade_delay_ms": 600})
        encounter = await self.new_encounter()
        asked = time.monotonic()
        async with self.http.ws_connect(self.ws_url(encounter)) as socket:
            self.assertGreaterEqual(time.monotonic() - asked, 0.6)
            await socket.send_str(START)
            self.assertEqual(await self.receive_json(socket), {"type": "ready"})
        await self.wait_for_session_end()

    async def test_no_confirm_keeps_the_connection_without_an_answer(self):
        await self.control("/realtime", {"behaviour": "no_confirm"})
        encounter = await self.new_encounter()
        messages_path = self.record_dir / f"{encounter}.jsonl"
        async with self.http.ws_connect(self.ws_url(encounter)) as socket:
            await socket.send_str(START)
            self.assertEqual(await self.receive_json(socket), {"type": "ready"})
            await socket.send_str(END)
            await wait_until(lambda: any(e.get("text") == END for e in read_jsonl(messages_path)),
                             "the end message on record")
            with self.assertRaises(asyncio.TimeoutError):
                await socket.receive(timeout=0.3)
            self.assertFalse(socket.closed)
        closed = await self.wait_for_session_end()
        self.assertIsNone(closed[0]["recording_id"])

    async def test_error_behaviour(self):
        cases = [("right after ready", "服务繁忙", 0), ("mid-stream", "转写失败", 2),
                 ("error that is not a text", 404, 1)]
        for name, error, after_frames in cases:
            with self.subTest(name):
                await self.control("/realtime", {"behaviour": "error", "error": error,
                                                 "after_frames": after_frames})
                encounter = await self.new_encounter()
                messages_path = self.record_dir / f"{encounter}.jsonl"
                async with self.http.ws_connect(self.ws_url(encounter)) as socket:
                    await socket.send_str(START)
                    self.assertEqual(await self.receive_json(socket), {"type": "ready"})
                    for frame_number in range(after_frames):
                        # Once the probe is on record, an early error would already be on its way.
                        await socket.send_str("probe")
                        await wait_until(lambda: read_jsonl(messages_path)[-1].get("text") == "probe",
                                         "the probe on record")
                        with self.assertRaises(asyncio.TimeoutError):
                            await socket.receive(timeout=0.2)
                        await socket.send_bytes(b"\x00\x00")
                    self.assertEqual(await self.receive_json(socket),
                                     {"type": "error", "error": error})

    async def test_confirmation_held_back(self):
        await self.control("/realtime", {"behaviour": "normal", "confirm_delay_ms": 600})
        encounter = await self.new_encounter()
        async with self.http.ws_connect(self.ws_url(encounter)) as socket:
            await socket.send_str(START)
            await self.receive_json(socket)
            await socket.send_str(END)
            ended = time.monotonic()
            # The session still takes what comes meanwhile, pings included.
            await socket.send_bytes(b"\x05\x00")
            await socket.ping()
            confirmation = await self.receive_json(socket)
            self.assertGreaterEqual(time.monotonic() - ended, 0.6)
            self.assertIs(confirmation["recording_saved"], True)
        closed = await self.wait_for_session_end()
        self.assertEqual(closed[0]["recording_id"], confirmation["recording_id"])
        self.assertEqual(closed[0]["pcm_bytes"], 2)

    async def test_a_ping_right_before_the_confirmation(self):
        await self.control("/realtime", {"behaviour": "normal", "ping_before_confirm": True})
        encounter = await self.new_encounter()
        async with self.http.ws_connect(self.ws_url(encounter), autoping=False) as socket:
            await socket.send_str(START)
            await self.receive_json(socket)
            await socket.send_str(END)
            ping = await socket.receive(timeout=WAIT_SECONDS)
            self.assertEqual(ping.type, aiohttp.WSMsgType.PING)
            await socket.pong(ping.data)
            confirmation = await self.receive_json(socket)
            self.assertEqual(confirmation["type"], "end")
        await self.wait_for_session_end()
        kinds = [entry["kind"] for entry in read_jsonl(self.record_dir / f"{encounter}.jsonl")]
        self.assertEqual(kinds, ["text", "sent", "text", "ping", "sent", "close"])

    async def test_pings_answered_unless_told(self):
        cases = [("answered", True, [True, True]), ("unanswered", False, [False, False])]
        for name, answer_pings, answered in cases:
            with self.subTest(name):
                await self.control("/realtime", {"behaviour": "normal", "confirm_delay_ms": 800,
                                                 "answer_pings": answer_pings})
                encounter = await self.new_encounter()
                async with self.http.ws_connect(self.ws_url(encounter),
                                                autoping=False) as socket:
                    await socket.send_str(START)
                    await self.receive_json(socket)
                    seen = []
                    for message in (None, END):
                        if message:
                            await socket.send_str(message)
                        await socket.ping(b"probe")
                        try:
                            pong = await socket.receive(timeout=0.4)
                        except asyncio.TimeoutError:
                            seen.append(False)
                            continue
                        self.assertEqual((pong.type, pong.data),
                                         (aiohttp.WSMsgType.PONG, b"probe"))
                        seen.append(True)
                    self.assertEqual(seen, answered)
                    self.assertEqual((await self.receive_json(socket))["type"], "end")

    async def test_close_behaviour_closes_after_the_delay(self):
        await self.control("/realtime", {"behaviour": "close", "after_ms": 300})
        encounter = await self.new_encounter()
        async with self.http.ws_connect(self.ws_url(encounter)) as socket:
            await socket.send_str(START)
            self.assertEqual(await self.receive_json(socket), {"type": "ready"})
            ready_at = asyncio.get_running_loop().time()
            await socket.send_bytes(b"\x00\x00")
            message = await socket.receive(timeout=WAIT_SECONDS)
            self.assertEqual(message.type, aiohttp.WSMsgType.CLOSE)
            self.assertEqual(message.data, 1000)
            self.assertGreaterEqual(asyncio.get_running_loop().time() - ready_at, 0.25)
        closed = await self.wait_for_session_end()
        self.assertEqual((closed[0]["ending"], closed[0]["binary_frames"]), ("service_close", 1))

    async def test_second_session_for_an_encounter_keeps_the_first_recording(self):
        encounter = await self.new_encounter()
        for audio in (b"first", b"second"):
            async with self.http.ws_connect(self.ws_url(encounter)) as socket:
                await socket.send_str(START)
                await self.receive_json(socket)
                await socket.send_bytes(audio)
                await socket.send_str(END)
                await self.receive_json(socket)
        await self.wait_for_session_end(2)
        self.assertEqual((self.record_dir / f"{encounter}.pcm").read_bytes(), b"first")
        self.assertEqual((self.record_dir / f"{encounter}-2.pcm").read_bytes(), b"second")
        opened = [e["pcm_file"] for e in self.sessions_log() if e["event"] == "open"]
        self.assertEqual(opened, [f"{encounter}.pcm", f"{encounter}-2.pcm"])



class NoCorsTest(StandinTestCase):
    FLAGS = ("--no-cors",)

    async def test_no_cors_header_and_no_preflight_answer(self):
        async with self.http.options(self.base + "/api/v1/auth/login/institution", headers={
                "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "content-type,authorization"}) as response:
            self.assertEqual(response.status, 405)
            self.assertEqual([h for h in response.headers if h.lower().startswith("access-control")],
                             [])
        # The API itself answers as usual, only without the headers a browser would need.
        for path, token, expected_status in [("/auth/captcha", None, 200),
                                             ("/badge-devices/me", None, 401),
                                             ("/badge-devices/me", account.TOKEN, 200)]:
            with self.subTest(path=path, token=token):
                status, answer, headers = await self.api("GET", path, token=token)
                self.assertEqual(status, expected_status)
                self.assertIsInstance(answer, dict)
                self.assertEqual(
                    [h for h in headers if h.lower().startswith("access-control")], [])

class TlsTest(StandinTestCase):
    SCHEME = "https"

    def extra_flags(self):
        directory = self.record_dir / "tls"
        directory.mkdir()
        self.certificate = directory / "server.pem"
        key = directory / "server.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                        str(key), "-out", str(self.certificate)],
                       check=True, capture_output=True)
        return ("--tls-cert", str(self.certificate), "--tls-key", str(key))

    async def test_api_and_realtime_session_over_tls(self):
        tls = ssl.create_default_context(cafile=str(self.certificate))
        async with self.http.get(self.base + "/api/v1/auth/captcha", ssl=tls) as response:
            self.assertEqual(response.status, 200)
        async with self.http.post(self.base + "/api/v1/emr/realtime/sessions", ssl=tls, headers={
                "Authorization": "Bearer " + account.TOKEN}, json={
                "client_request_id": "6f1c2b9e-3d4a-4b5c-8d9e-0f1a2b3c4d5e",
                "document_type": "门诊病历", "visit_type": "初诊"}) as response:
            encounter = (await response.json())["data"]["encounter_id"]
        url = self.ws_url(encounter).replace("ws://", "wss://")
        async with self.http.ws_connect(url, ssl=tls) as socket:
            await socket.send_str(START)
            self.assertEqual(await self.receive_json(socket), {"type": "ready"})
        # Without the certificate the service is not trusted: it really speaks TLS.
        with self.assertRaises(aiohttp.ClientConnectorCertificateError):
            async with self.http.get(self.base + "/api/v1/auth/captcha"):
                pass


if __name__ == "__main__":
    unittest.main()
