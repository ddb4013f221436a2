"""Starts the real recorder binary inside a private desktop session and looks at its window
the way a person's desktop would: through the X server and the window manager."""

import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from desktop_session import (Animations, DesktopSession, Display, SecretService,  # noqa: E402,F401 (re-exported)
                             SettingsSource, Sound, wait_until)
from window_look import page_fault, watch_page  # noqa: E402

TITLE = "澄听接诊录音"


def app_binary():
    return os.environ.get("RECORDER_APP", os.path.join(os.getcwd(), "src", "app", "tessam-recorder"))


class RecorderApp:
    """One running copy of the recorder in `session`."""

    def __init__(self, session, extra_env=None):
        """`extra_env` adds to the session's environment; a value of None removes the name."""
        self.session = session
        env = dict(session.env)
        env.update(extra_env or {})
        self.env = {name: value for name, value in env.items() if value is not None}
        self.stderr_path = os.path.join(session.root, f"app-{time.monotonic_ns()}.stderr")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([app_binary()], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self._stderr)

    def stderr(self):
        with open(self.stderr_path, "rb") as file:
            return file.read().decode("utf-8", "replace")

    def x(self, *argv, check=True):
        result = subprocess.run(list(argv), env=self.env, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise RuntimeError(f"{argv} failed: {result.stderr}")
        return result.stdout

    def windows(self):
        out = self.x("xdotool", "search", "--name", f"^{TITLE}$", check=False)
        return [w for w in out.split() if w]

    def visible_windows(self):
        out = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$", check=False)
        return [w for w in out.split() if w]

    def wait_for_window(self, timeout=30):
        # The window found is the one given back: a second look can fall between the window
        # manager's unmapping and remapping of it while it takes the window in.
        windows = []

        def found():
            if self.process.poll() is not None:
                raise AssertionError(f"app exited early with {self.process.returncode}: {self.stderr()}")
            windows[:] = self.visible_windows()
            return bool(windows)
        wait_until(found, timeout, "the recorder window")
        return windows[0]

    def geometry(self, window):
        info = self.x("xwininfo", "-id", window)
        values = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Map State"):
            match = re.search(rf"{key}:\s+(\S+)", info)
            values[key] = match.group(1) if match else None
        return {"x": int(values["Absolute upper-left X"]), "y": int(values["Absolute upper-left Y"]),
                "width": int(values["Width"]), "height": int(values["Height"]),
                "map_state": values["Map State"]}

    def wait_for_size(self, window, width, height, timeout=20):
        wait_until(lambda: (self.geometry(window)["width"], self.geometry(window)["height"]) ==
                   (width, height), timeout, f"window size {width}x{height}")

    def property(self, window, name):
        return self.x("xprop", "-id", window, name, check=False)

    def wait_for_page(self, window, timeout=30):
        """Waits until the window shows its page, then watches it for seconds: a window that
        loses its page after its first good frame does not pass."""
        shot = os.path.join(self.session.root, "page-check.png")
        wait_until(lambda: page_fault(self.screenshot(shot, window)) is None, timeout, "the page")
        watch_page(self, window, "page")

    def screenshot(self, path, window=None):
        self.x("import", "-window", window or "root", path)
        return path

    def web_processes(self):
        """The page's web processes (WebKit's), children of the app."""
        found = subprocess.run(["pgrep", "-P", str(self.process.pid), "-f", "WebKitWebProcess"],
                               capture_output=True, text=True).stdout.split()
        return [int(pid) for pid in found]

    def the_web_process(self):
        pids = []

        def one():
            pids[:] = self.web_processes()
            return len(pids) == 1
        wait_until(one, 10, "one web process")
        return pids[0]

    def wait_for_web_process_after(self, old, timeout):
        """Waits until one new web process has taken the place of `old`."""
        wait_until(lambda: old not in self.web_processes() and len(self.web_processes()) == 1,
                   timeout, "a new web process in place of the old one")

    def wait_exit(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._stderr.close()


class TrayWatcher:
    """Owns org.kde.StatusNotifierWatcher on the session bus and reports the tray item."""

    def __init__(self, session):
        script = os.path.join(os.path.dirname(__file__), "sni_watcher.py")
        self.env = session.env
        self.process = subprocess.Popen(["/usr/bin/python3", script], env=session.env,
                                        stdout=subprocess.PIPE, text=True)
        session.processes.append(self.process)
        line = json.loads(self.process.stdout.readline())
        assert line.get("ready"), line
        # Registrations are read as they come, so a wait for one can give up.
        self._lines = queue.Queue()
        threading.Thread(target=self._read_lines, daemon=True).start()

    def _read_lines(self):
        for line in self.process.stdout:
            self._lines.put(line)

    def wait_for_item(self, timeout=30):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no tray item registered") from None
        return json.loads(line)

    def gdbus(self, *argv):
        return subprocess.run(["gdbus", "call", "--session", *argv], env=self.env,
                              capture_output=True, text=True, check=True).stdout

    def menu_path(self, item):
        out = self.item_property(item, "Menu")
        return re.search(r"objectpath '([^']+)'", out).group(1)

    def menu_items(self, item, menu_path):
        """[(id, label)] of the menu's top-level items, in order."""
        out = self.gdbus("-d", item["bus_name"], "-o", menu_path, "-m",
                         "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        entries = re.findall(r"\((\d+), \{([^}]*)\}", out)
        items = []
        for number, properties in entries:
            label = re.search(r"'label': <'([^']*)'>", properties)
            if label:
                items.append((int(number), label.group(1)))
        return items

    def item_property(self, item, name):
        return self.gdbus("-d", item["bus_name"], "-o", item["object_path"], "-m",
                          "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)

    def click(self, item, menu_path, number):
        self.gdbus("-d", item["bus_name"], "-o", menu_path, "-m", "com.canonical.dbusmenu.Event",
                   "--", str(number), "clicked", '<"">', "0")
