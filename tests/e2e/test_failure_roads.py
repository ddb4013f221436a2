#!/usr/bin/env python3
"""Failure roads in the real app: the service refuses the upgrade, the service never confirms
the end (the real 60-second limit, during which the app stays responsive), and no capture
device at all."""

import subprocess
import sys
import time
import unittest

from app_harness import wait_until
from road import KEPT, recorder_road


class FailureRoadsTest(unittest.TestCase):
    def test_failure_roads(self):
        road = recorder_road(self)
        person, clinic, app = road.person, road.clinic, road.app

        # The upgrade is refused: the recording goes on into its journal, the page says so
        # after the session's error, and the stop keeps it; once the service takes sessions
        # again it is uploaded.
        clinic.control("realtime", {"behaviour": "refuse"})
        road.press_record_button()
        person.wait_to_see("HTTP error: 401 Unauthorized，录音保存在本机")
        road.screenshot("failure_refused.png")
        person.find("push button", contains="00:03", timeout=10)
        road.stop_and_upload_later()

        # The end is never confirmed: the stop waits for the real limit, then keeps the
        # recording. Meanwhile the app still answers: a second launch brings the minimised
        # window back and the tray menu can be read.
        clinic.control("realtime", {"behaviour": "no_confirm"})
        road.microphone_recording(1)
        stopped = time.monotonic()
        road.wait_for_end_message()
        # Its later upload goes to a service that confirms.
        clinic.control("realtime", {"behaviour": "normal"})
        app.x("xdotool", "windowminimize", "--sync", road.window)
        wait_until(lambda: app.geometry(road.window)["map_state"] != "IsViewable", 10, "minimised")
        launched = time.monotonic()
        second = subprocess.run([app.process.args[0]], env=app.env, timeout=20,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        launch_seconds = time.monotonic() - launched
        self.assertEqual(second.returncode, 0)
        wait_until(lambda: app.geometry(road.window)["map_state"] == "IsViewable", 10,
                   "the window shown again")
        menu = road.tray.menu_path(road.tray_item)
        self.assertEqual([label for _, label in road.tray.menu_items(road.tray_item, menu)],
                         ["显示录音器", "退出"])
        # All of that happened while the stop still waited for the confirmation.
        self.assertFalse(person.sees(KEPT))
        print(f"second launch during a pending stop: {launch_seconds:.2f} s", file=sys.stderr)
        person.wait_to_see(KEPT, timeout=120)
        self.assertGreaterEqual(time.monotonic() - stopped, 55)
        road.screenshot("failure_unconfirmed.png")
        wait_until(lambda: len(clinic.saved_sessions()) == 2, 90, "the kept recording uploaded")
        road.wait_until_nothing_kept()
        road.press_record_button()
        road.wait_for_idle()

        # No capture device: the sound server loses its only source.
        clinic.control("realtime", {"behaviour": "normal"})
        subprocess.run(["pactl", "unload-module", "module-sine-source"], env=road.session.env,
                       check=True)
        road.press_record_button()
        person.wait_to_see("没有检测到麦克风设备")
        road.screenshot("failure_no_microphone.png")
        road.wait_for_idle()


if __name__ == "__main__":
    unittest.main(verbosity=2)
