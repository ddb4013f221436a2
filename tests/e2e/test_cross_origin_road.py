#!/usr/bin/env python3
"""The road against a clinic service that answers no CORS at all: the shell lets the page
reach its two service addresses anyway. It ends with a signal during a recording."""

import glob
import os
import signal
import unittest

from road import Road


class CrossOriginRoadTest(unittest.TestCase):
    def test_road_without_cors_and_a_signal_while_recording(self):
        road = Road(badge="online", clinic_flags=("--no-cors",))
        self.addCleanup(road.close)
        person, clinic, app = road.person, road.clinic, road.app

        # Login: the captcha image and the login answer both come from the service.
        road.log_in()
        # The badge poll: an online badge offers the badge mode, which the page then takes.
        person.find("push button", contains="✓ 工牌", timeout=45)
        polls = road.requests_to("GET", "/api/v1/badge-devices/me")
        self.assertTrue(polls and all(entry["status"] == 200 for entry in polls), polls)
        road.press_record_button()
        road.wait_for_recording()
        road.press_record_button()
        person.wait_to_see("已停止")
        for action in ("start-recording", "stop-recording"):
            answers = road.requests_to("POST", f"/api/v1/badge-devices/me/actions/{action}")
            self.assertEqual([entry["status"] for entry in answers], [200])
        road.press_record_button()
        road.wait_for_idle()

        # A microphone recording: the realtime session is created by the page.
        person.click(person.find("push button", name="麦克风"))
        person.find("push button", contains="✓ 麦克风")
        road.microphone_recording(1)
        person.wait_to_see("已保存")
        self.assertEqual(len(road.wait_for_closed_sessions(1)), 1)
        self.assertEqual(road.requests_to("OPTIONS", "/api/v1/emr/realtime/sessions"), [])
        road.press_record_button()
        road.wait_for_idle()

        # A log-out or `kill` while a recording runs ends the app at once: the service
        # never hears the end of it, and nothing is left in the runtime directory.
        road.press_record_button()
        road.wait_for_recording()
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0, app.stderr())
        closed = road.wait_for_closed_sessions(2)
        encounter = closed[1]["encounter"]
        texts = [entry.get("text", "") for entry in clinic.messages(encounter)]
        self.assertFalse(any('"type":"end"' in text for text in texts), texts)
        runtime = road.session.env["XDG_RUNTIME_DIR"]
        self.assertEqual(glob.glob(os.path.join(runtime, "com.tessam.recorder-tray-*")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
