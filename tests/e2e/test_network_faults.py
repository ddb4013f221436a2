#!/usr/bin/env python3
"""Network faults in the real app, in a network namespace of its own so that cutting its
loopback touches nothing else: an outage of 8 s leaves the recording running and saved whole;
a path that stays dead and a service that hangs end the recording with the time-out text within
20 s; a service that hangs before the press gives the start's time-out text within 25 s, and
once it is back the next press records."""

import os
import sys

# Re-run in a private network namespace before anything starts; X, D-Bus and the sound server
# talk over Unix sockets and keep working there.
if os.environ.get("RECORDER_PRIVATE_NETWORK") != "1":
    os.environ["RECORDER_PRIVATE_NETWORK"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv])

import signal
import subprocess
import time
import unittest

from road import Road, dominant_frequency, session_messages

TIMED_OUT = "IO error: Connection timed out (os error 110)"
REQUEST_TIMED_OUT = "请求超时，请检查网络"
BYTES_PER_SECOND = 16000 * 2

# Every packet to or from the stand-in's port is dropped, both ways, as on a dead Wi-Fi.
CUT = """
table inet cut {
    chain out {
        type filter hook output priority 0; policy accept;
        tcp dport 18080 drop
        tcp sport 18080 drop
    }
}
"""


def cut_network():
    subprocess.run(["nft", "-f", "-"], input=CUT, text=True, check=True)


def restore_network():
    subprocess.run(["nft", "delete", "table", "inet", "cut"], check=True)


class NetworkFaultsTest(unittest.TestCase):
    def test_network_faults(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        road = Road(badge="none")
        self.addCleanup(road.close)
        person, clinic = road.person, road.clinic
        road.log_in()
        road.record_button()

        # An 8-second outage two seconds in: TCP brings everything through afterwards. The
        # recording runs on well past the moment a dead path would have been given up.
        road.press_record_button()
        person.find("push button", contains="00:02", timeout=30)
        cut_network()
        time.sleep(8)
        restore_network()
        person.find("push button", contains="00:22", timeout=40)
        self.assertFalse(person.sees(TIMED_OUT))
        road.press_record_button()
        person.wait_to_see("已保存")
        closed = road.wait_for_closed_sessions(1)[-1]
        texts = [text for kind, text in session_messages(clinic, closed["encounter"])
                 if kind == "text" and '"type":"end"' in text]
        self.assertEqual(len(texts), 1, texts)
        duration = int(texts[0].split('"duration_seconds":')[1].split(",")[0])
        self.assertGreaterEqual(duration, 22)
        # All the audio of the recording arrived: none was lost in the outage. PulseAudio's sine
        # source renders its samples in two-second blocks, so the last block may still be on its
        # way when the recording stops, and the page rounds the duration.
        self.assertGreaterEqual(closed["pcm_bytes"], (duration - 3) * BYTES_PER_SECOND,
                                closed)
        self.assertAlmostEqual(dominant_frequency(clinic.pcm(closed["encounter"])), 440, delta=5)
        road.press_record_button()
        road.wait_for_idle()

        # The path dies for good two seconds in.
        road.press_record_button()
        person.find("push button", contains="00:02", timeout=30)
        cut_network()
        cut_at = time.monotonic()
        person.wait_to_see(TIMED_OUT, timeout=25)
        dead_path = time.monotonic() - cut_at
        road.screenshot("network_dead_path.png")
        restore_network()
        road.press_record_button()
        road.wait_for_idle()

        # The service hangs two seconds in: its kernel still takes what the app sends.
        road.press_record_button()
        person.find("push button", contains="00:02", timeout=30)
        os.kill(clinic.process.pid, signal.SIGSTOP)
        hung_at = time.monotonic()
        person.wait_to_see(TIMED_OUT, timeout=25)
        hung_service = time.monotonic() - hung_at
        os.kill(clinic.process.pid, signal.SIGCONT)
        road.press_record_button()
        road.wait_for_idle()

        # The service hangs before the press: the start gives up, and the button is free again.
        os.kill(clinic.process.pid, signal.SIGSTOP)
        road.press_record_button()
        pressed_at = time.monotonic()
        person.wait_to_see(REQUEST_TIMED_OUT, timeout=25)
        start_gave_up = time.monotonic() - pressed_at
        road.wait_for_idle(timeout=5)
        road.screenshot("network_start_timed_out.png")
        os.kill(clinic.process.pid, signal.SIGCONT)
        road.press_record_button()
        road.wait_for_recording()
        self.assertFalse(person.sees(REQUEST_TIMED_OUT))
        road.press_record_button()
        person.wait_to_see("已保存")

        print(f"dead path noticed after {dead_path:.2f} s, hung service after "
              f"{hung_service:.2f} s, start against a hung service gave up after "
              f"{start_gave_up:.2f} s", file=sys.stderr)
        self.assertLess(dead_path, 20)
        self.assertLess(hung_service, 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
