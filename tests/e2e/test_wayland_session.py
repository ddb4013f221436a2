#!/usr/bin/env python3
"""The real binary in a Wayland session that offers XWayland (weston): it takes the X11
backend, where its window can ask to stay above the others, and the road to the recorder
view works there."""

import os
import re
import subprocess
import unittest

from app_harness import DesktopSession, Display, RecorderApp, wait_until
from road import Road


def requested_states(session, window):
    """The _NET_WM_STATE changes the window asked weston's window manager for, by name."""
    with open(os.path.join(session.root, "weston.log"), errors="replace") as log:
        requests = re.findall(r"XCB_CLIENT_MESSAGE \(_NET_WM_STATE (\d+) (\d+) (\d+) \d+ \d+ "
                              rf"win {int(window)}\)", log.read())
    states = []
    for action, first, second in requests:
        for atom in (first, second):
            if atom != "0":
                name = subprocess.run(["xlsatoms", "-range", f"{atom}-{atom}"], env=session.env,
                                      capture_output=True, text=True, check=True).stdout.split()
                states.append((int(action), name[-1]))
    return states


class WaylandSessionTest(unittest.TestCase):
    def test_window_is_an_x11_window_that_asks_to_stay_above(self):
        with DesktopSession(display=Display.WESTON_HEADLESS) as session:
            self.assertIn("WAYLAND_DISPLAY", session.env)
            self.assertNotIn("GDK_BACKEND", session.env)
            app = RecorderApp(session)
            self.addCleanup(app.stop)
            # Found through XWayland's display: an X11 window, not a Wayland surface.
            window = app.wait_for_window()
            add = 1
            wait_until(lambda: (add, "_NET_WM_STATE_ABOVE") in requested_states(session, window),
                       20, "the window's request to stay above")
            app.wait_for_size(window, 360, 430)
            app.process.terminate()
            self.assertEqual(app.wait_exit(), 0)

    def test_road_to_the_recorder_view(self):
        road = Road(display=Display.WESTON_NESTED)
        self.addCleanup(road.close)
        road.log_in()
        road.wait_for_idle()
        road.screenshot("wayland_recorder_view.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
