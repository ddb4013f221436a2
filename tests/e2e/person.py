"""Drives the page as a person would: finds elements in the accessibility tree by role and
name, then uses the real pointer and keyboard (xdotool) on them."""

import subprocess
import time

import atspi_driver

APP = "tessam-recorder"


class Person:
    def __init__(self, env):
        self.env = env

    def xdotool(self, *argv):
        subprocess.run(["xdotool", *argv], env=self.env, check=True, capture_output=True)

    def find(self, role, name=None, contains=None, timeout=30):
        return atspi_driver.wait_for(APP, role, name=name, contains=contains, timeout=timeout)

    def find_all(self, role, name=None, contains=None):
        return atspi_driver.find_all(APP, role, name=name, contains=contains)

    def extents(self, accessible):
        """x, y, width and height on the desktop."""
        return atspi_driver.extents(accessible)

    def centre(self, accessible):
        x, y, width, height = self.extents(accessible)
        return x + width // 2, y + height // 2

    def click(self, accessible, button=1):
        self.click_at(*self.centre(accessible), button=button)

    def pointer(self):
        out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=self.env,
                             check=True, capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def move_to(self, x, y):
        # "mousemove --sync" waits for a motion event, which never comes when the pointer
        # is already there; so move, then wait for the pointer to arrive.
        self.xdotool("mousemove", str(x), str(y))
        deadline = time.monotonic() + 5
        while self.pointer() != (x, y) and time.monotonic() < deadline:
            time.sleep(0.02)

    def click_at(self, x, y, button=1):
        self.move_to(x, y)
        self.xdotool("click", str(button))

    def type_into(self, accessible, text):
        self.click(accessible)
        self.xdotool("type", "--delay", "20", text)

    def key(self, name):
        self.xdotool("key", name)

    def sees(self, text):
        return any(text in seen for seen in atspi_driver.texts(APP))

    def wait_to_see(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sees(text):
                return
            time.sleep(0.1)
        raise TimeoutError(f"the page never showed {text!r}; it shows {atspi_driver.texts(APP)}")

    def wait_not_to_see(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.sees(text):
                return
            time.sleep(0.1)
        raise TimeoutError(f"the page still shows {text!r}")
