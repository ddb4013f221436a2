#!/usr/bin/env python3
"""A desktop with GTK's animations turned off (gtk-enable-animations=0 in its settings.ini): the
web view then asks the page for reduced motion, and nothing of the real app's window moves by
itself. While recording, shots of the window over more than a second differ only where the
clock ticks; the ring stands still around the button in every one of them, and is gone once the
recording is saved."""

import time
import unittest

import numpy

from app_harness import Animations, wait_until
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


class ReducedMotionTest(unittest.TestCase):
    def test_with_animations_off_a_recording_shows_only_its_clock_changing(self):
        road = Road(badge="none", animations=Animations.OFF)
        self.addCleanup(road.close)
        road.log_in()
        x, y = road.record_button()
        window = road.app.geometry(road.window)
        centre = (x - window["x"], y - window["y"])

        road.press_record_button()
        road.wait_for_recording()
        # The pointer rests off the window: nothing hovered or pressed changes a shot.
        road.person.move_to(window["x"] + window["width"] + 40, window["y"] + window["height"] + 40)
        wait_until(lambda: red_ring_pixels(road.screenshot("still_ring.png"), centre) >=
                   LEAST_RING_PIXELS, 10, "the ring around the recording button")

        clock = numpy.zeros((window["height"], window["width"]), dtype=bool)
        clock[max(0, centre[1] + CLOCK_TOP):centre[1] + CLOCK_BOTTOM,
              max(0, centre[0] + CLOCK_LEFT):centre[0] + CLOCK_RIGHT] = True

        first_path = road.screenshot("still-0.png")
        first = pixels(first_path)
        started = time.monotonic()
        shots, ticks, rings = 1, 0, [red_ring_pixels(first_path, centre)]

        def enough():
            """Takes one more shot; true once the shots span long enough and the clock ticked.
            A shot that changed anywhere but the clock fails at once."""
            nonlocal shots, ticks
            time.sleep(max(0.0, started + shots * SHOT_INTERVAL - time.monotonic()))
            path = road.screenshot(f"still-{shots}.png")
            shots += 1
            changed = (numpy.abs(pixels(path) - first) > CHANGED_LEVELS).any(axis=2)
            outside = changed & ~clock
            if outside.any():
                rows, columns = numpy.nonzero(outside)
                raise AssertionError(
                    f"{int(outside.sum())} pixels changed outside the clock between {first_path} "
                    f"and {path}, {time.monotonic() - started:.1f} s apart, in x "
                    f"{columns.min() - centre[0]}..{columns.max() - centre[0]}, y "
                    f"{rows.min() - centre[1]}..{rows.max() - centre[1]} from the button's centre")
            rings.append(red_ring_pixels(path, centre))
            ticks += bool(changed.any())
            return (shots >= LEAST_SHOTS and time.monotonic() - started >= LEAST_SPAN_S
                    and ticks > 0)
        wait_until(enough, 20, "the clock to tick while the shots are taken")
        self.assertGreaterEqual(min(rings), LEAST_RING_PIXELS, f"ring pixels by shot: {rings}")

        road.press_record_button()
        road.person.wait_to_see("已保存")
        wait_until(lambda: red_ring_pixels(road.screenshot("still_done_first.png"), centre) == 0,
                   5, "no ring around the finished button")

        def no_ring(path):
            red = red_ring_pixels(path, centre)
            return f"a ring of {red} red pixels stands around the button" if red else None
        watch_parts(road, recorder_parts(button_contains="✓"), "still_done", also=no_ring)


if __name__ == "__main__":
    unittest.main()
