#!/usr/bin/env python3
"""The outcome of a stop reaches the clinician whatever comes between the end message and the
service's confirmation. In a network namespace of its own (ctest runs the cases side by side):

  page_killed  the page's process killed while its stop waits for a confirmation held back
               4 s: the confirmation comes before, during and after the new page's load, and
               the new page shows "已保存" each time, once.
  ping         the service pings right before it confirms, and the app's pong is still
               unacknowledged when the confirmation arrives: "已保存" all the same.
"""

from namespaces import loopback_up, run_in_private_namespaces

run_in_private_namespaces()

import os
import signal
import subprocess
import sys
import time
import unittest

from app_harness import wait_until
from road import recorder_road

# The page must be back within this long of its process's end.
RECOVERY_SECONDS = 10

CONFIRM_DELAY_SECONDS = 4.0
# From the end message's arrival to the kill. The new page takes a second or two to load
# and ask for the state: killed early, the confirmation comes after its load; killed just
# before the confirmation, it comes while the new page loads (the dead page's call is gone);
# killed just after, it came before the new page's load, to a page that is gone now.
KILL_AFTER_END = {"the confirmation after the new page's load": 0.5,
                  "the confirmation during the new page's load": 3.7,
                  "the confirmation before the new page's load": 4.3}

# The service's bare acknowledgements are dropped as they arrive: what the app sends is
# acknowledged only by the service's own messages.
HOLD_ACKNOWLEDGEMENTS = """
table inet hold {
    chain in {
        type filter hook input priority 0; policy accept;
        tcp sport 18080 tcp flags & (fin | syn | rst | psh) == 0 drop
    }
}
"""


class StopOutcomeTest(unittest.TestCase):
    def setUp(self):
        loopback_up()
        self.road = recorder_road(self)

    def test_page_killed(self):
        road, app, person, clinic = self.road, self.road.app, self.road.person, self.road.clinic
        clinic.control("realtime", {"behaviour": "normal",
                                    "confirm_delay_ms": int(CONFIRM_DELAY_SECONDS * 1000)})
        for number, (name, kill_after) in enumerate(KILL_AFTER_END.items(), start=1):
            with self.subTest(name):
                road.microphone_recording(2)
                road.wait_for_end_message()
                ended_at = time.monotonic()
                old = app.the_web_process()
                time.sleep(max(0.0, ended_at + kill_after - time.monotonic()))
                os.kill(old, signal.SIGKILL)
                app.wait_for_web_process_after(old, RECOVERY_SECONDS)
                person.wait_to_see("已保存", timeout=30)
                shown_after = time.monotonic() - ended_at
                road.screenshot(f"stop_outcome_page_killed_{number}.png")
                print(f"{name}: killed {kill_after:.1f} s after the end message, the new page "
                      f"showed the outcome {shown_after:.2f} s after it", file=sys.stderr)
                self.assertEqual(len(clinic.saved_sessions()), number)
                road.press_record_button()
                road.wait_for_idle()

        # Handed out once: a page loaded after one that showed it starts idle.
        old = app.the_web_process()
        os.kill(old, signal.SIGKILL)
        app.wait_for_web_process_after(old, RECOVERY_SECONDS)
        road.wait_for_idle()
        self.assertFalse(person.sees("已保存"))

    def test_ping(self):
        """No bare acknowledgement of the service reaches the app and the service answers
        none of its pings: the service's ping, 1.5 s after the end message, acknowledges the
        end message and the app's own pings; the app's pong to it is not acknowledged yet
        when the confirmation, sent right behind the ping, arrives."""
        road, person, clinic = self.road, self.road.person, self.road.clinic
        clinic.control("realtime", {"behaviour": "normal", "confirm_delay_ms": 1500,
                                    "ping_before_confirm": True,
                                    "answer_pings": False})
        road.press_record_button()
        road.wait_for_recording()
        self.road.person.find("push button", contains="00:03", timeout=15)
        subprocess.run(["nft", "-f", "-"], input=HOLD_ACKNOWLEDGEMENTS, text=True, check=True)
        try:
            road.press_record_button()
            stopped_at = time.monotonic()
            road.wait_for_end_message()
            session = clinic.opened_sessions()[-1]["session"]
            wait_until(lambda: any(entry["kind"] == "ping"
                                   for entry in clinic.session_messages(session)), 15,
                       "the service's ping")
            person.wait_to_see("已保存", timeout=20)
            shown_after = time.monotonic() - stopped_at
            road.screenshot("stop_outcome_ping.png")
        finally:
            subprocess.run(["nft", "delete", "table", "inet", "hold"], check=True)
        self.assertFalse(person.sees("等待结束确认超时"))
        self.assertEqual(len(clinic.saved_sessions()), 1)
        print(f"ping before the confirmation: saved shown {shown_after:.2f} s after the stop",
              file=sys.stderr)
        road.press_record_button()
        road.wait_for_idle()

if __name__ == "__main__":
    cases = sys.argv[1:] or ["page_killed", "ping"]
    suite = unittest.TestSuite(StopOutcomeTest(f"test_{case}") for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
