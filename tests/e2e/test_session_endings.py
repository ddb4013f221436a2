#!/usr/bin/env python3
"""Upload sessions that end by themselves in the real app: the recording goes on, kept on this
machine, and the page says so after the session's own text; the stop keeps it and it is
uploaded later. A confirmed recording runs until the press; and quitting while a stop waits
for a confirmation that never comes hides the window at once and ends the app once the
confirmation's 60 s are up."""

import sys
import time
import unittest

from app_harness import wait_until
from road import recorder_road, session_messages


class SessionEndingsTest(unittest.TestCase):
    def test_session_endings(self):
        road = recorder_road(self)
        person, clinic, app = road.person, road.clinic, road.app

        # Confirmed as usual: nothing ends the recording early; still running 3 s in.
        clinic.control("realtime", {"behaviour": "normal"})
        road.press_record_button()
        person.find("push button", contains="00:03", timeout=30)
        road.press_record_button()
        person.wait_to_see("已保存")
        road.press_record_button()
        road.wait_for_idle()

        # The service closes the connection 1.5 s in: the recording goes on and the page
        # says why it is kept on this machine.
        clinic.control("realtime", {"behaviour": "close", "after_ms": 1500})
        road.press_record_button()
        road.wait_for_recording()
        closed = road.wait_for_closed_sessions(2)
        self.assertEqual(closed[-1]["ending"], "service_close")
        service_closed = time.monotonic()
        person.wait_to_see("Connection closed normally，录音保存在本机", timeout=15)
        print(f"closed connection shown after {time.monotonic() - service_closed:.2f} s",
              file=sys.stderr)
        road.screenshot("session_closed_by_service.png")
        person.find("push button", contains="00:04", timeout=10)
        # The app sent no end message: nobody pressed stop.
        texts = [text for kind, text in session_messages(clinic, closed[-1]["encounter"])
                 if kind == "text"]
        self.assertFalse(any('"type":"end"' in text for text in texts), texts)
        road.stop_and_upload_later()

        # The service reports an error while audio flows: its text is shown, and the
        # recording goes on alike.
        clinic.control("realtime", {"behaviour": "error", "error": "转写服务异常",
                                    "after_frames": 20})
        road.press_record_button()
        person.wait_to_see("转写服务异常，录音保存在本机", timeout=30)
        road.stop_and_upload_later()

        # Quit from the tray while a stop waits for a confirmation that never comes.
        clinic.control("realtime", {"behaviour": "no_confirm"})
        road.microphone_recording(1)
        road.wait_for_end_message()
        menu = road.tray.menu_path(road.tray_item)
        quit_item = [number for number, label in road.tray.menu_items(road.tray_item, menu)
                     if label == "退出"][0]
        road.tray.click(road.tray_item, menu, quit_item)
        wait_until(lambda: not app.visible_windows(), 3, "the window hidden")
        self.assertIsNone(app.process.poll(), "the app left before its stop had finished")
        # The stop runs out its own limit for the confirmation; the app then leaves.
        self.assertEqual(app.wait_exit(timeout=90), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
