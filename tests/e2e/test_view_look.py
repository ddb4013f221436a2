#!/usr/bin/env python3
"""What the real app's window shows, sampled over seconds in each view and phase: the login
view, the recorder view idle, while recording, at done and idle again. Every sample must show
the view's parts with their text. The record button's ring pulses while a recording runs and
leaves nothing behind once it ends: the window is transparent, so a renderer that blended each
repaint over the old pixels instead of replacing them would leave a red band standing around
the button."""

import unittest

import numpy

from road import Road, wait_until
from window_look import Part, pixels, recorder_parts, watch_parts

BUTTON_RADIUS = 52
RING_WIDTH = 14

LOGIN_PARTS = (
    Part("title", "heading", name="澄听接诊录音"),
    Part("phone field", "entry", name="手机号"),
    Part("password field", "password text", name="密码"),
    Part("captcha field", "entry", name="请输入图中验证码"),
    Part("login button", "push button", name="登录"),
    Part("server settings button", "push button", contains="服务器设置"),
)
def red_ring_pixels(path, centre):
    """Pixels of the ring's band above the button's centre that are plainly red; the status
    pill and the footer lie below it."""
    image = pixels(path)
    rows, columns = numpy.mgrid[0:image.shape[0], 0:image.shape[1]]
    radius = numpy.hypot(columns - centre[0], rows - centre[1])
    band = (radius >= BUTTON_RADIUS + 2) & (radius <= BUTTON_RADIUS + RING_WIDTH) & \
        (rows <= centre[1])
    red, green, blue = image[:, :, 0], image[:, :, 1], image[:, :, 2]
    return int((band & (red > green + 24) & (red > blue + 24)).sum())


class ViewLookTest(unittest.TestCase):
    def test_every_view_shows_whole_over_time_and_the_ring_only_while_recording(self):
        road = Road(badge="none")
        self.addCleanup(road.close)
        watch_parts(road, LOGIN_PARTS, "look_login")

        road.log_in()
        x, y = road.record_button()
        window = road.app.geometry(road.window)
        centre = (x - window["x"], y - window["y"])

        def no_ring(path):
            red = red_ring_pixels(path, centre)
            return f"a ring of {red} red pixels stands around the button" if red else None

        watch_parts(road, recorder_parts(button_name="录音"), "look_idle", also=no_ring)

        road.press_record_button()
        road.wait_for_recording()
        rings = []

        def ring(path):
            rings.append(red_ring_pixels(path, centre))
        watch_parts(road, recorder_parts(button_contains="00:"), "look_recording",
                    also=lambda path: ring(path))
        # A good part of each 1.6 s cycle shows the ring plainly; on a loaded machine the
        # samples may all miss it, so a few more looks are allowed.
        if not any(count > 100 for count in rings):
            wait_until(lambda: red_ring_pixels(road.screenshot("look_recording_ring.png"),
                                               centre) > 100, 10, f"the ring (samples: {rings})")

        road.press_record_button()
        road.person.wait_to_see("已保存")
        # A ring drawn just before the stop may still be on screen for a frame.
        wait_until(lambda: red_ring_pixels(road.screenshot("look_done_first.png"), centre) == 0,
                   5, "no ring around the finished button")
        watch_parts(road, recorder_parts(button_contains="✓"), "look_done", also=no_ring)

        road.press_record_button()
        road.wait_for_idle()
        wait_until(lambda: red_ring_pixels(road.screenshot("look_idle_again_first.png"),
                                           centre) == 0, 5, "no ring around the idle button")
        watch_parts(road, recorder_parts(button_name="录音"), "look_idle_again", also=no_ring)


if __name__ == "__main__":
    unittest.main()
