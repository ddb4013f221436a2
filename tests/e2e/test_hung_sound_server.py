#!/usr/bin/env python3
"""A sound server that hangs mid-recording (stopped with SIGSTOP: its socket stays open and
nothing answers), in the real app: the window keeps answering accessibility queries within a
second, the microphone hint shows, and a stop during the hang saves the recording; when the
server resumes, capture comes back in the same session; SIGTERM during the hang ends the app
with 0."""

import os
import signal
import sys
import time
import unittest

from app_harness import wait_until
from road import dominant_frequency, recorder_road

HINT = "未检测到声音，请检查麦克风"
SECOND_OF_PCM = 32000
# The longest a query of the window may take while the sound server hangs.
ANSWER_LIMIT = 1.0


class HungSoundServerTest(unittest.TestCase):
    def test_hung_sound_server(self):
        road = recorder_road(self)
        person, clinic, app, session = road.person, road.clinic, road.app, road.session
        import atspi_driver
        import pyatspi
        from person import APP

        clinic.control("realtime", {"behaviour": "normal"})
        server = session.sound_server
        self.addCleanup(lambda: server.poll() is None and os.kill(server.pid, signal.SIGCONT))
        slowest = [0.0]

        def window_answers():
            """Asks the window (the app's own process, not the page's) where it is."""
            started = time.monotonic()
            try:
                # An app that does not answer is not even found by its name.
                frame = atspi_driver.applications(APP)[0].getChildAtIndex(0)
                frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                answered = True
            except (IndexError, RuntimeError):
                answered = False
            took = time.monotonic() - started
            slowest[0] = max(slowest[0], took)
            self.assertTrue(answered and took < ANSWER_LIMIT,
                            f"the window did not answer within {ANSWER_LIMIT} s: "
                            f"{'no answer' if not answered else 'an answer'} after {took:.2f} s")

        def answering_until(condition, timeout, what):
            """Queries the window every 0.2 s until `condition` holds."""
            deadline = time.monotonic() + timeout
            while True:
                window_answers()
                if condition():
                    return
                if time.monotonic() > deadline:
                    raise TimeoutError(f"no {what} within {timeout} s")
                time.sleep(0.2)

        def hang():
            os.kill(server.pid, signal.SIGSTOP)
            return time.monotonic()

        def resume():
            os.kill(server.pid, signal.SIGCONT)

        def opened_encounters():
            return [entry["encounter"] for entry in clinic.sessions()
                    if entry.get("event") == "open"]

        # A stop while the server hangs saves what was recorded; the window answers all along.
        road.press_record_button()
        person.find("push button", contains="00:03", timeout=30)
        hung_at = hang()
        answering_until(lambda: person.sees(HINT), 8, "microphone hint")
        hint_after = time.monotonic() - hung_at
        road.screenshot("hung_sound_server_hint.png")
        answering_until(lambda: time.monotonic() - hung_at > 8, 10, "hang of eight seconds")
        road.press_record_button()
        answering_until(lambda: person.sees("已保存"), 6, "saved recording")
        saved_after = time.monotonic() - hung_at
        answering_until(lambda: time.monotonic() - hung_at > 15, 10, "hang of fifteen seconds")
        resume()
        closed = road.wait_for_closed_sessions(1)[-1]
        # About three seconds of tone before the hang, nothing after it.
        self.assertGreaterEqual(closed["pcm_bytes"], 2 * SECOND_OF_PCM, closed)
        road.press_record_button()
        road.wait_for_idle()

        # The server resumes: capture comes back into the same session.
        road.press_record_button()
        person.find("push button", contains="00:03", timeout=30)
        encounter = opened_encounters()[-1]
        hung_at = hang()
        answering_until(lambda: person.sees(HINT), 8, "microphone hint")
        answering_until(lambda: time.monotonic() - hung_at > 6, 10, "hang of six seconds")
        received_at_resume = len(clinic.pcm(encounter))
        resume()
        resumed_at = time.monotonic()
        answering_until(lambda: not person.sees(HINT), 15, "hint gone once the server resumed")
        back_after = time.monotonic() - resumed_at
        wait_until(lambda: len(clinic.pcm(encounter)) >= received_at_resume + 2 * SECOND_OF_PCM,
                   15, "two seconds of audio after the resume")
        # The tail of what came after the resume is the tone at the session's one rate.
        tail = clinic.pcm(encounter)[-SECOND_OF_PCM:]
        self.assertAlmostEqual(dominant_frequency(tail), 440, delta=5)
        road.press_record_button()
        person.wait_to_see("已保存", timeout=30)
        self.assertEqual(opened_encounters().count(encounter), 1)
        road.press_record_button()
        road.wait_for_idle()

        # SIGTERM while the server hangs and its stream's close is stuck: the app ends with 0.
        road.press_record_button()
        person.find("push button", contains="00:03", timeout=30)
        hung_at = hang()
        answering_until(lambda: person.sees(HINT), 8, "microphone hint")
        answering_until(lambda: time.monotonic() - hung_at > 6, 10, "hang of six seconds")
        app.process.send_signal(signal.SIGTERM)
        terminated_at = time.monotonic()
        self.assertEqual(app.wait_exit(timeout=10), 0, app.stderr())
        ended_after = time.monotonic() - terminated_at
        resume()

        print(f"hint after {hint_after:.2f} s of hang, saved {saved_after:.2f} s into it; "
              f"capture back {back_after:.2f} s after the resume; SIGTERM ended the app in "
              f"{ended_after:.2f} s; slowest window answer {slowest[0]:.3f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
