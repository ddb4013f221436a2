#!/usr/bin/env python3
"""Failure roads in the real app: the service refuses the upgrade, the service never confirms
the end (the real 60-second limit), and no capture device at all."""

import subprocess
import time
import unittest

from road import Road


class FailureRoadsTest(unittest.TestCase):
    def test_failure_roads(self):
        road = Road(badge="none")
        self.addCleanup(road.close)
        person, clinic = road.person, road.clinic
        road.log_in()
        road.record_button()

        # The upgrade is refused: start answers at once, and the session's end finishes the
        # recording by itself with the session's error, without a second press.
        clinic.control("realtime", {"behaviour": "refuse"})
        road.press_record_button()
        person.wait_to_see("HTTP error: 401 Unauthorized")
        road.screenshot("failure_refused.png")
        road.wait_for_idle()

        # The end is never confirmed: the stop waits for the real limit.
        clinic.control("realtime", {"behaviour": "no_confirm"})
        road.microphone_recording(1)
        stopped = time.monotonic()
        person.wait_to_see("等待结束确认超时", timeout=120)
        self.assertGreaterEqual(time.monotonic() - stopped, 55)
        road.screenshot("failure_unconfirmed.png")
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
