#!/usr/bin/env python3
"""The page's web process dies mid-recording, as under the out-of-memory killer, or stops
answering: a new page comes back within 10 s with the recording still running and its clock
going on, and the recording is saved whole. A stop still pending when the page dies ends in
the new page; a termination signal or a closed window during a pending stop hides the window
at once and lets the stop finish before the app exits 0."""

import enum
import os
import re
import signal
import sys
import time
import unittest

from app_harness import wait_until
from road import (END_MESSAGE, audio_fits_duration, dominant_frequency, recorder_road,
                  session_messages)

class Audio(enum.Enum):
    COVERS = "covers"
    # Stopped before the service was ready: the audio of that time was never to be sent.
    NONE_BEFORE_READY = "none before ready"


CLOCK = re.compile(r"^(\d\d):(\d\d)$")
# The page must be back within this long of its process's end, or of the shell's giving up on
# a page that stopped answering.
RECOVERY_SECONDS = 10
# The shell asks the page every 5 s and gives up on it 10 s after a question it left unanswered.
UNANSWERING_SECONDS = 25


class PageRecoveryTest(unittest.TestCase):
    def setUp(self):
        self.road = recorder_road(self)

    def clock_seconds(self, timeout=30):
        """The recording clock on the button, in seconds, once one shows."""
        found = []

        def shows_clock():
            for button in self.road.person.find_all("push button"):
                match = CLOCK.match(button.name or "")
                if match:
                    found[:] = [int(match.group(1)) * 60 + int(match.group(2))]
                    return True
            return False
        wait_until(shows_clock, timeout, "the recording clock")
        return found[0]

    def wait_for_clock_at_least(self, seconds, timeout):
        wait_until(lambda: self.clock_seconds(timeout) >= seconds, timeout,
                   f"the clock at {seconds} s or later")

    def end_page_mid_recording(self, how):
        """Records, ends the page's process `how` 4 s in, and checks the new page and the
        saved recording. Gives the wall-clock seconds from the first sight of the clock
        to the stop press."""
        road, app = self.road, self.road.app
        road.press_record_button()
        road.wait_for_recording()
        seen = time.monotonic()
        self.wait_for_clock_at_least(4, timeout=15)
        shown_before = self.clock_seconds()
        old = app.the_web_process()

        ended_at = how(old)
        # A new page, in a new process, shows the recording running.
        app.wait_for_web_process_after(old, RECOVERY_SECONDS)
        shown_after = self.clock_seconds(timeout=RECOVERY_SECONDS)
        back_after = time.monotonic() - ended_at
        print(f"{how.__name__}: page back with the clock at {shown_after} s "
              f"{back_after:.2f} s after the page was given up", file=sys.stderr)
        self.assertLessEqual(back_after, RECOVERY_SECONDS)
        self.assertGreaterEqual(shown_after, shown_before)
        app.wait_for_page(road.window)
        road.screenshot(f"page_recovery_{how.__name__}.png")

        # It goes on ticking, and a press stops it as any recording.
        self.wait_for_clock_at_least(shown_after + 1, timeout=5)
        road.press_record_button()
        stopped = time.monotonic()
        road.person.wait_to_see("已保存", timeout=30)
        return stopped - seen

    def check_saved_whole(self, sessions, recorded_seconds, audio=Audio.COVERS):
        closed = self.road.wait_for_closed_sessions(sessions)
        encounter = closed[-1]["encounter"]
        messages = session_messages(self.road.clinic, encounter)
        ends = [json_text for kind, json_text in messages
                if kind == "text" and '"type":"end"' in json_text]
        self.assertEqual(len(ends), 1, messages[-4:])
        duration = int(re.search(r'"duration_seconds":(\d+)', ends[0]).group(1))
        self.assertEqual(ends[0], END_MESSAGE % duration)
        # The page's clock runs from the real start: the duration is the whole recording.
        self.assertLessEqual(abs(duration - recorded_seconds), 1.5,
                             (duration, recorded_seconds))
        self.assertIsNotNone(closed[-1]["recording_id"])
        if audio is Audio.NONE_BEFORE_READY:
            return
        # The audio covers it without a gap where the page was gone.
        pcm = self.road.clinic.pcm(encounter)
        audio_seconds = len(pcm) / 2 / 16000
        self.assertTrue(audio_fits_duration(audio_seconds, duration), (audio_seconds, duration))
        self.assertAlmostEqual(dominant_frequency(pcm), 440, delta=5)

    def test_page_recovery(self):
        road, app, clinic = self.road, self.road.app, self.road.clinic
        clinic.control("realtime", {"behaviour": "normal"})

        def killed(pid):
            os.kill(pid, signal.SIGKILL)
            return time.monotonic()
        self.check_saved_whole(1, self.end_page_mid_recording(killed))
        road.press_record_button()
        road.wait_for_idle()

        def stopped(pid):
            os.kill(pid, signal.SIGSTOP)
            # Should the app not end it, the stopped process must not outlive the test.
            self.addCleanup(kill_quietly, pid)
            # Nobody touches the window: the shell notices the page no longer answers.
            wait_until(lambda: pid not in app.web_processes(), UNANSWERING_SECONDS,
                       "the unanswering web process ended")
            return time.monotonic()
        self.check_saved_whole(2, self.end_page_mid_recording(stopped))
        road.press_record_button()
        road.wait_for_idle()

        # The page dies while its stop waits for a session that is still connecting: the new
        # page waits for the same stop and shows its outcome.
        clinic.control("realtime", {"behaviour": "normal", "upgrade_delay_ms": 6000})
        road.microphone_recording(1)
        pending = app.the_web_process()
        os.kill(pending, signal.SIGKILL)
        app.wait_for_web_process_after(pending, RECOVERY_SECONDS)
        road.person.wait_to_see("已保存", timeout=30)
        self.check_saved_whole(3, 1, Audio.NONE_BEFORE_READY)
        road.press_record_button()
        road.wait_for_idle()

        # A termination signal while a stop is pending: the window goes at once, the stop
        # finishes, then the app exits 0.
        road.microphone_recording(1)
        app.process.send_signal(signal.SIGTERM)
        wait_until(lambda: not app.visible_windows(), 3, "the window hidden")
        self.assertIsNone(app.process.poll(), "the app left before its stop had finished")
        self.assertEqual(app.wait_exit(timeout=60), 0)
        self.check_saved_whole(4, 1, Audio.NONE_BEFORE_READY)

        # Started again, still logged in: closing the window during a pending stop does the
        # same. (One session for both: the accessibility library keeps its first bus.)
        road.start_app()
        app = road.app
        road.microphone_recording(1)
        app.x("wmctrl", "-i", "-c", road.window)
        wait_until(lambda: not app.visible_windows(), 3, "the window hidden")
        self.assertIsNone(app.process.poll(), "the app left before its stop had finished")
        self.assertEqual(app.wait_exit(timeout=60), 0)
        self.check_saved_whole(5, 1, Audio.NONE_BEFORE_READY)


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
