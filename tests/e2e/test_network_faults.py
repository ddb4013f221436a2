#!/usr/bin/env python3
"""Network faults in the real app, in a network namespace of its own so that cutting its
loopback touches nothing else. The path is cut in the input hook, where a real network loses
packets: TCP then backs off as it does after a real loss.

Each case runs as its own test process (ctest runs them side by side):
  outage        a 60 s outage: the hint within 10 s, the recording runs on, the hint goes
                once the path is back, and the service holds the whole recording from one
                session; then an 8 s outage, a stop during an outage that the path's return
                lets finish, and a service that hangs before the press.
  dead_path     the path dies for good: the hint, then the time-out text within 3 min 20 s,
                and the recording goes on, kept on this machine.
  hung_service  the service hangs (its kernel still takes what the app sends): the same.
"""

from namespaces import cut_network, loopback_up, restore_network, run_in_private_namespaces

run_in_private_namespaces()

import os
import signal
import sys
import time
import unittest

from road import (KEPT, KEPT_HINT, audio_fits_duration, dominant_frequency, recorder_road,
                  session_messages)
from window_look import recorder_parts, watch_parts

TIMED_OUT = "IO error: Connection timed out (os error 110)"
REQUEST_TIMED_OUT = "请求超时，请检查网络"
NETWORK_HINT = "网络中断，录音暂存中"
BYTES_PER_SECOND = 16000 * 2


class NetworkFaultsTest(unittest.TestCase):
    def setUp(self):
        loopback_up()
        self.road = recorder_road(self)

    def check_saved_whole(self, sessions_before):
        """The last recording was saved, and the service holds all of its audio, from one
        session."""
        road, clinic = self.road, self.road.clinic
        road.person.wait_to_see("已保存", timeout=60)
        self.assertFalse(road.person.sees(KEPT))
        closed = road.wait_for_closed_sessions(sessions_before + 1)
        self.assertEqual(len(closed), sessions_before + 1, closed)
        opened = [entry for entry in clinic.sessions() if entry.get("event") == "open"]
        self.assertEqual(len(opened), sessions_before + 1, "the recording reconnected")
        encounter = closed[-1]["encounter"]
        texts = [text for kind, text in session_messages(clinic, encounter)
                 if kind == "text" and '"type":"end"' in text]
        self.assertEqual(len(texts), 1, texts)
        duration = int(texts[0].split('"duration_seconds":')[1].split(",")[0])
        audio_seconds = closed[-1]["pcm_bytes"] / BYTES_PER_SECOND
        self.assertTrue(audio_fits_duration(audio_seconds, duration), closed[-1])
        self.assertAlmostEqual(dominant_frequency(clinic.pcm(encounter)), 440, delta=5)
        road.press_record_button()
        road.wait_for_idle()
        return duration, audio_seconds

    def test_outage(self):
        road, person, clinic = self.road, self.road.person, self.road.clinic

        # A 60 s outage four seconds in.
        road.press_record_button()
        person.find("push button", contains="00:04", timeout=30)
        cut_network()
        cut_at = time.monotonic()
        person.wait_to_see(NETWORK_HINT, timeout=10)
        hint_after = time.monotonic() - cut_at
        # The view stays whole with the hint in its pill, sampled over seconds of the outage.
        watch_parts(road, recorder_parts(button_contains="00:"), "network_outage_hint")
        time.sleep(max(0.0, cut_at + 60 - time.monotonic()))
        # Still recording at the outage's end, the clock past a minute.
        person.find("push button", contains="01:0", timeout=5)
        self.assertFalse(person.sees(TIMED_OUT))
        restore_network()
        restored_at = time.monotonic()
        person.wait_not_to_see(NETWORK_HINT, timeout=20)
        hint_gone_after = time.monotonic() - restored_at
        person.find("push button", contains="01:1", timeout=20)
        road.press_record_button()
        long_duration, long_audio = self.check_saved_whole(0)

        # An 8 s outage two seconds in: everything comes through afterwards.
        road.press_record_button()
        person.find("push button", contains="00:02", timeout=30)
        cut_network()
        time.sleep(8)
        restore_network()
        person.find("push button", contains="00:16", timeout=40)
        self.assertFalse(person.sees(TIMED_OUT))
        road.press_record_button()
        short_duration, short_audio = self.check_saved_whole(1)

        # A stop during an outage: the page waits with the network hint (the stop gives the
        # path 10 s to come back), and once the path is back the end message follows all the
        # queued audio and the recording is saved.
        road.press_record_button()
        person.find("push button", contains="00:03", timeout=30)
        cut_network()
        person.wait_to_see(NETWORK_HINT, timeout=10)
        road.press_record_button()
        stopped_at = time.monotonic()
        while time.monotonic() - stopped_at < 4:
            self.assertTrue(person.sees(NETWORK_HINT), "the hint went while the stop waited")
            self.assertFalse(person.sees("已保存"), "saved while the path was cut")
            time.sleep(0.5)
        restore_network()
        self.check_saved_whole(2)

        # The service hangs before the press: the microphone records at once, the page gives
        # up creating the session and says the recording is kept; the stop keeps it.
        os.kill(clinic.process.pid, signal.SIGSTOP)
        road.press_record_button()
        pressed_at = time.monotonic()
        road.wait_for_recording(timeout=10)
        person.wait_to_see(f"{REQUEST_TIMED_OUT}，{KEPT_HINT}", timeout=25)
        start_gave_up = time.monotonic() - pressed_at
        road.screenshot("network_start_timed_out.png")
        person.find("push button", contains="00:2", timeout=10)
        os.kill(clinic.process.pid, signal.SIGCONT)
        road.press_record_button()
        person.wait_to_see(KEPT, timeout=30)

        print(f"60 s outage: hint after {hint_after:.2f} s, gone {hint_gone_after:.2f} s after "
              f"the path returned, {long_audio:.2f} s of audio for {long_duration} s; 8 s "
              f"outage: {short_audio:.2f} s of audio for {short_duration} s; start against a "
              f"hung service gave up after {start_gave_up:.2f} s", file=sys.stderr)

    def ends_with_the_time_out_text(self, fault, undo):
        road, person = self.road, self.road.person
        road.press_record_button()
        person.find("push button", contains="00:02", timeout=30)
        fault()
        fault_at = time.monotonic()
        person.wait_to_see(NETWORK_HINT, timeout=10)
        hint_after = time.monotonic() - fault_at
        person.wait_to_see(TIMED_OUT, timeout=200)
        ended_after = time.monotonic() - fault_at
        self.assertFalse(person.sees(NETWORK_HINT))
        # The live upload has given up; the recording goes on into its journal.
        person.wait_to_see(KEPT_HINT, timeout=5)
        person.find("push button", contains="03:", timeout=10)
        undo()
        road.press_record_button()
        person.wait_to_see(KEPT, timeout=15)
        return hint_after, ended_after

    def test_dead_path(self):
        hint_after, ended_after = self.ends_with_the_time_out_text(cut_network, restore_network)
        self.road.screenshot("network_dead_path.png")
        print(f"dead path: hint after {hint_after:.2f} s, gave up with the time-out text after "
              f"{ended_after:.2f} s", file=sys.stderr)

    def test_hung_service(self):
        pid = self.road.clinic.process.pid
        hint_after, ended_after = self.ends_with_the_time_out_text(
            lambda: os.kill(pid, signal.SIGSTOP), lambda: os.kill(pid, signal.SIGCONT))
        print(f"hung service: hint after {hint_after:.2f} s, gave up with the time-out text after "
              f"{ended_after:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    cases = sys.argv[1:] or ["outage", "dead_path", "hung_service"]
    suite = unittest.TestSuite(NetworkFaultsTest(f"test_{case}") for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
