#!/usr/bin/env python3
"""The record button's ring in the real app: it pulses while a recording runs and leaves
nothing behind once the recording ends. The window is transparent, so a renderer that blended
each repaint over the old pixels instead of replacing them would leave a red band standing
around the button."""

import unittest

import numpy
from PIL import Image

from road import Road, wait_until

BUTTON_RADIUS = 52
RING_WIDTH = 14


def red_ring_pixels(path, centre):
    """Pixels of the ring's band above the button's centre that are plainly red; the status
    pill and the footer lie below it."""
    image = numpy.asarray(Image.open(path).convert("RGB")).astype(int)
    rows, columns = numpy.mgrid[0:image.shape[0], 0:image.shape[1]]
    radius = numpy.hypot(columns - centre[0], rows - centre[1])
    band = (radius >= BUTTON_RADIUS + 2) & (radius <= BUTTON_RADIUS + RING_WIDTH) & \
        (rows <= centre[1])
    red, green, blue = image[:, :, 0], image[:, :, 1], image[:, :, 2]
    return int((band & (red > green + 24) & (red > blue + 24)).sum())


class RecordButtonLookTest(unittest.TestCase):
    def test_ring_pulses_while_recording_and_is_gone_after(self):
        road = Road(badge="none")
        self.addCleanup(road.close)
        road.log_in()
        x, y = road.record_button()
        window = road.app.geometry(road.window)
        centre = (x - window["x"], y - window["y"])

        def ring_seen(name):
            return red_ring_pixels(road.screenshot(name), centre)

        road.press_record_button()
        road.wait_for_recording()
        # Most of each 1.6 s cycle shows the ring: a few looks catch it.
        wait_until(lambda: ring_seen("ring_recording.png") > 100, 10, "the ring while recording")

        road.press_record_button()
        road.person.wait_to_see("已保存")
        # A ring drawn just before the stop may still be on screen for a frame.
        wait_until(lambda: ring_seen("ring_after_recording.png") == 0, 5,
                   "no ring around the finished button")
        road.press_record_button()
        road.wait_for_idle()
        wait_until(lambda: ring_seen("ring_idle.png") == 0, 5, "no ring around the idle button")


if __name__ == "__main__":
    unittest.main()
