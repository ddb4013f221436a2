#!/usr/bin/env python3
"""A microphone that is not heard, in the real app: a muted source shows the hint after ten
seconds and loses it once unmuted; a sound server that dies mid-recording shows the hint at
once, and when a new one starts the same session receives the tone again and is saved."""

import subprocess
import sys
import time
import unittest

from app_harness import wait_until
from road import dominant_frequency, recorder_road

HINT = "未检测到声音，请检查麦克风"
IDENTITY_OR_MODE = "麦克风"
SECOND_OF_PCM = 32000


class SilentMicrophoneTest(unittest.TestCase):
    def test_silent_microphone(self):
        road = recorder_road(self)
        person, clinic, app, session = road.person, road.clinic, road.app, road.session
        clinic.control("realtime", {"behaviour": "normal"})

        def pactl(*argv):
            subprocess.run(["pactl", *argv], env=session.env, check=True)

        def hint_gone():
            return not person.sees(HINT)

        # Muted from the start: exact zeros reach the service, and after ten seconds of them
        # the pill says so; the clock runs on.
        pactl("set-source-mute", "sine", "1")
        road.press_record_button()
        road.wait_for_recording()
        started = time.monotonic()
        person.wait_to_see(HINT, timeout=12)
        shown_after = time.monotonic() - started
        print(f"muted: hint after {shown_after:.2f} s", file=sys.stderr)
        self.assertGreaterEqual(shown_after, 9.0)
        road.screenshot("silent_microphone_muted.png")

        pactl("set-source-mute", "sine", "0")
        unmuted = time.monotonic()
        wait_until(hint_gone, 3, "the hint gone once unmuted")
        print(f"unmuted: hint gone after {time.monotonic() - unmuted:.2f} s", file=sys.stderr)

        # The sound server dies mid-recording.
        opened = [entry for entry in clinic.sessions() if entry.get("event") == "open"]
        self.assertEqual(len(opened), 1)
        encounter = opened[0]["encounter"]
        killed = time.monotonic()
        session.kill_sound_server()
        person.wait_to_see(HINT, timeout=5)
        print(f"server killed: hint after {time.monotonic() - killed:.2f} s", file=sys.stderr)
        self.assertIn("麦克风采集错误: ", app.stderr())
        # Nothing is stopped: the clock still runs.
        person.find("push button", contains=":", timeout=5)

        session.start_sound_server()
        restarted = time.monotonic()
        wait_until(hint_gone, 10, "the hint gone with a new sound server")
        print(f"new server: hint gone after {time.monotonic() - restarted:.2f} s", file=sys.stderr)
        received_at_restart = len(clinic.pcm(encounter))
        wait_until(lambda: len(clinic.pcm(encounter)) >= received_at_restart + SECOND_OF_PCM, 10,
                   "a second of audio from the new sound server")
        latest = clinic.pcm(encounter)[received_at_restart:received_at_restart + SECOND_OF_PCM]
        self.assertAlmostEqual(dominant_frequency(latest), 440, delta=5)

        road.press_record_button()
        person.wait_to_see("已保存", timeout=30)
        road.screenshot("silent_microphone_saved.png")
        self.assertTrue(hint_gone())
        # One session from start to end: the new microphone streamed into it.
        self.assertEqual([entry["encounter"] for entry in clinic.sessions()
                          if entry.get("event") == "open"], [encounter])
        wait_until(lambda: clinic.closed_sessions(), 30, "the session closed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
