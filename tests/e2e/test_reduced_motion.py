#!/usr/bin/env python3
"""A desktop with GTK's animations turned off (gtk-enable-animations=0 in its settings.ini): the
web view then asks the page for reduced motion, and nothing of the real app's window moves by
itself. While recording, shots of the window over more than a second differ only where the
clock ticks; the ring stands still around the button in every one of them, and is gone once the
recording is saved. A desktop that turns its animations off or on while a recording runs (an
XSETTINGS daemon, as desktops serve their settings) has the page follow at once, no reload.

Each case runs as its own test process (one desktop a process: the accessibility library
keeps the bus of the first):
  off_from_the_start                   animations off in settings.ini before the app starts
  turned_off_and_on_while_recording    turned off, then on again, while a recording runs
"""

import subprocess
import sys
import time
import unittest

import numpy

from app_harness import Animations, SettingsSource, wait_until
from road import Road
from test_view_look import red_ring_pixels
from window_look import pixels, recorder_parts, watch_parts

# The clock's line inside the button's face, from the face's centre: below the stop square.
CLOCK_LEFT, CLOCK_RIGHT = -44, 44
CLOCK_TOP, CLOCK_BOTTOM = -4, 34
# A pixel changed when a channel moved by more than this many levels.
CHANGED_LEVELS = 4
SHOT_INTERVAL = 0.2
LEAST_SPAN_S = 1.2
LEAST_SHOTS = 6
# The steady ring's band above the centre holds a few hundred plainly red pixels.
LEAST_RING_PIXELS = 100


class StillShots:
    """Shots of the window every SHOT_INTERVAL, each against the first of the run: whether
    anything changed outside the clock's line, whether the clock ticked, the ring's red pixels."""

    def __init__(self, road, centre, name):
        self.road, self.centre, self.name = road, centre, name
        window = road.app.geometry(road.window)
        self.clock = numpy.zeros((window["height"], window["width"]), dtype=bool)
        self.clock[max(0, centre[1] + CLOCK_TOP):centre[1] + CLOCK_BOTTOM,
                   max(0, centre[0] + CLOCK_LEFT):centre[0] + CLOCK_RIGHT] = True
        self.taken = 0
        self.restart()

    def _shoot(self):
        path = self.road.screenshot(f"{self.name}-{self.taken}.png")
        self.taken += 1
        return path

    def restart(self):
        """Starts a new run from a new first shot."""
        self.first_path = self._shoot()
        self.first = pixels(self.first_path)
        self.started = time.monotonic()
        self.shots, self.ticks = 1, 0
        self.rings = [red_ring_pixels(self.first_path, self.centre)]

    def next(self):
        """Takes the run's next shot on its beat; returns the pixels changed outside the clock."""
        time.sleep(max(0.0, self.started + self.shots * SHOT_INTERVAL - time.monotonic()))
        self.path = self._shoot()
        self.shots += 1
        changed = (numpy.abs(pixels(self.path) - self.first) > CHANGED_LEVELS).any(axis=2)
        self.rings.append(red_ring_pixels(self.path, self.centre))
        self.ticks += bool(changed.any())
        return changed & ~self.clock

    def long_enough(self):
        """The run spans long enough, and the clock ticked in it: the window is still drawn."""
        return (self.shots >= LEAST_SHOTS and time.monotonic() - self.started >= LEAST_SPAN_S
                and self.ticks > 0)

    def describe(self, outside):
        rows, columns = numpy.nonzero(outside)
        return (f"{int(outside.sum())} pixels changed outside the clock between "
                f"{self.first_path} and {self.path}, {time.monotonic() - self.started:.1f} s "
                f"apart, in x {columns.min() - self.centre[0]}..{columns.max() - self.centre[0]}, "
                f"y {rows.min() - self.centre[1]}..{rows.max() - self.centre[1]} from the "
                f"button's centre")


def start_recording(road):
    """Logs in and starts a recording; returns the button's centre in the window. The pointer
    then rests off the window: nothing hovered or pressed changes a shot."""
    road.log_in()
    x, y = road.record_button()
    window = road.app.geometry(road.window)
    road.press_record_button()
    road.wait_for_recording()
    road.person.move_to(window["x"] + window["width"] + 40, window["y"] + window["height"] + 40)
    return (x - window["x"], y - window["y"])


def wait_for_pulse(road, centre, name):
    """The ring pulses: a shot without it, then one with it again."""
    seen = []

    def pulsed():
        seen.append(red_ring_pixels(road.screenshot(f"{name}-{len(seen)}.png"), centre))
        gone = seen.index(0) if 0 in seen else None
        return gone is not None and max(seen[gone:]) >= LEAST_RING_PIXELS
    wait_until(pulsed, 15, "the ring to pulse around the recording button")


class ReducedMotionTest(unittest.TestCase):
    def test_off_from_the_start(self):
        road = Road(badge="none", animations=Animations.OFF)
        self.addCleanup(road.close)
        centre = start_recording(road)
        wait_until(lambda: red_ring_pixels(road.screenshot("still_ring.png"), centre) >=
                   LEAST_RING_PIXELS, 10, "the ring around the recording button")

        shots = StillShots(road, centre, "still")

        def enough():
            """A shot that changed anywhere but the clock fails at once."""
            outside = shots.next()
            if outside.any():
                raise AssertionError(shots.describe(outside))
            return shots.long_enough()
        wait_until(enough, 20, "the clock to tick while the shots are taken")
        self.assertGreaterEqual(min(shots.rings), LEAST_RING_PIXELS,
                                f"ring pixels by shot: {shots.rings}")

        road.press_record_button()
        road.person.wait_to_see("已保存")
        wait_until(lambda: red_ring_pixels(road.screenshot("still_done_first.png"), centre) == 0,
                   5, "no ring around the finished button")

        def no_ring(path):
            red = red_ring_pixels(path, centre)
            return f"a ring of {red} red pixels stands around the button" if red else None
        watch_parts(road, recorder_parts(button_contains="✓"), "still_done", also=no_ring)

    def test_turned_off_and_on_while_recording(self):
        road = Road(badge="none", animations=Animations.ON, settings=SettingsSource.XSETTINGS)
        self.addCleanup(road.close)
        centre = start_recording(road)
        wait_for_pulse(road, centre, "follow_pulse")

        road.session.set_animations(Animations.OFF)
        shots = StillShots(road, centre, "follow_still")

        def stands_still():
            """A run of shots alike but for the clock, the ring in each; a shot that moved
            starts the run again, while the page takes up the change."""
            outside = shots.next()
            if outside.any() or shots.rings[-1] < LEAST_RING_PIXELS:
                shots.restart()
                return False
            return shots.rings[0] >= LEAST_RING_PIXELS and shots.long_enough()
        wait_until(stands_still, 20, "the ring to stand still once the desktop's animations "
                   "are off")

        road.session.set_animations(Animations.ON)
        wait_for_pulse(road, centre, "follow_pulse_again")


CASES = ["off_from_the_start", "turned_off_and_on_while_recording"]

if __name__ == "__main__":
    cases = sys.argv[1:]
    if not cases:
        sys.exit(max(subprocess.run([sys.executable, __file__, case]).returncode for case in CASES))
    suite = unittest.TestSuite(ReducedMotionTest(f"test_{case}") for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
