#!/usr/bin/env python3
"""A badge start whose answer comes after the page's time limit: the badge started all the
same, and the view, having asked the badge, shows its recording, so that it can be stopped
from the app."""

import time
import unittest

from road import Road

TIMED_OUT = "请求超时，请检查网络"


class BadgeLateAnswerTest(unittest.TestCase):
    def test_a_start_answered_too_late_shows_the_badge_recording(self):
        road = Road(badge="online")
        self.addCleanup(road.close)
        person, clinic = road.person, road.clinic
        road.log_in()
        person.find("push button", contains="✓ 工牌", timeout=45)
        road.record_button()

        # The start reaches the badge, but its answer comes 5 s after the page gave up on it.
        clinic.control("badge", {"answer_delay_ms": 25_000})
        road.press_record_button()
        pressed = time.monotonic()
        # The badge's own clock: it has recorded since the press, some 20 s by then.
        person.find("push button", contains="00:2", timeout=45)
        self.assertGreaterEqual(time.monotonic() - pressed, 19)
        self.assertFalse(person.sees(TIMED_OUT))
        road.screenshot("badge_late_answer_recording.png")

        clinic.control("badge", {"answer_delay_ms": 0})
        road.press_record_button()
        person.wait_to_see("已停止")
        self.assertEqual(clinic.control("badge", {})["badge"]["state"], "online")
        stops = road.requests_to("POST", "/api/v1/badge-devices/me/actions/stop-recording")
        self.assertEqual(len(stops), 1)


if __name__ == "__main__":
    unittest.main()
