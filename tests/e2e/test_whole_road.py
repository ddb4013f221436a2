#!/usr/bin/env python3
"""The whole road in the real app, driven with the pointer and keyboard: log in against the
stand-in clinic, record three seconds from a 440 Hz microphone, then badge mode, a badge going
offline, logout and the tray's quit."""

import json
import unittest

from road import END_MESSAGE, dominant_frequency, recorder_road, session_messages


class WholeRoadTest(unittest.TestCase):
    def test_whole_road(self):
        road = recorder_road(self)
        person, clinic, app = road.person, road.clinic, road.app

        # Microphone: the service holds its ready message back a little, so audio sent
        # before ready would land in the record ahead of it.
        clinic.control("realtime", {"behaviour": "normal", "ready_delay_ms": 300})
        road.microphone_recording(3)
        person.wait_to_see("已保存")
        road.screenshot("whole_road_saved.png")

        closed = road.wait_for_closed_sessions(1)
        encounter = closed[0]["encounter"]
        messages = session_messages(clinic, encounter)
        self.assertEqual(messages[0], ("text", '{"type":"start"}'))
        ready_at = messages.index(("sent", '{"type":"ready"}'))
        self.assertTrue(all(kind != "binary" for kind, _ in messages[:ready_at]), messages[:ready_at])
        self.assertTrue(("text", END_MESSAGE % 3) in messages, messages[-4:])
        end_at = messages.index(("text", END_MESSAGE % 3))
        frames = [kind for kind, _ in messages[ready_at:end_at] if kind == "binary"]
        self.assertGreater(len(frames), 100)
        self.assertTrue(all(kind != "binary" for kind, _ in messages[end_at:]))
        confirmation = json.loads(messages[end_at + 1][1])
        self.assertEqual(confirmation["type"], "end")
        self.assertIs(confirmation["recording_saved"], True)
        self.assertEqual(messages[-1], ("close", None))

        # PulseAudio's sine source renders its samples in two-second blocks, so a three-second
        # recording carries one or two whole blocks, depending on where the ready message falls.
        pcm = clinic.pcm(encounter)
        seconds = len(pcm) / 2 / 16000
        self.assertEqual(len(pcm) % 2, 0)
        self.assertGreaterEqual(seconds, 1.9)
        self.assertLessEqual(seconds, 4.1)
        self.assertAlmostEqual(dominant_frequency(pcm), 440, delta=5)

        # Back to idle, then the badge: usable from the next poll on.
        road.press_record_button()
        road.wait_for_idle()
        clinic.control("badge", {"state": "online", "battery_level": 80})
        badge_button = person.find("push button", contains="工牌", timeout=45)
        person.click(badge_button)
        road.press_record_button()
        road.wait_for_recording()
        road.press_record_button()
        person.wait_to_see("已停止")
        started = road.requests_to("POST", "/api/v1/badge-devices/me/actions/start-recording")
        stopped = road.requests_to("POST", "/api/v1/badge-devices/me/actions/stop-recording")
        self.assertEqual([entry["status"] for entry in started], [200])
        self.assertEqual([entry["status"] for entry in stopped], [200])
        self.assertEqual(len(clinic.closed_sessions()), 1, "badge mode opened a realtime session")

        # The badge goes offline: the hint, and the microphone again.
        road.press_record_button()
        road.wait_for_idle()
        clinic.control("badge", {"state": "offline"})
        person.wait_to_see("工牌离线，本次用麦克风", timeout=45)
        self.assertEqual(person.find_all("push button", contains="工牌"), [])

        person.click(person.find("push button", contains="退出登录"))
        app.wait_for_size(road.window, 360, 430)
        person.find("push button", name="登录")

        menu = road.tray.menu_path(road.tray_item)
        quit_item = [number for number, label in road.tray.menu_items(road.tray_item, menu)
                     if label == "退出"][0]
        road.tray.click(road.tray_item, menu, quit_item)
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
