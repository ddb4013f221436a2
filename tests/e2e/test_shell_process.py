#!/usr/bin/env python3
"""The real binary as the operating system meets it: ended by signals, a second termination
signal while its exit waits for a stop, started with closed standard streams, and started
without a usable runtime directory."""

import glob
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

from app_harness import RecorderApp, TrayWatcher, DesktopSession, app_binary, wait_until
from road import Road

TRAY_DIRECTORY = "com.tessam.recorder-tray-*"


class ShellProcessTest(unittest.TestCase):
    def setUp(self):
        self.session = DesktopSession()
        self.session.__enter__()
        self.addCleanup(self.session.close)
        self.tray = TrayWatcher(self.session)

    def start_app(self, extra_env=None):
        app = RecorderApp(self.session, extra_env)
        self.addCleanup(app.stop)
        window = app.wait_for_window()
        return app, window, self.tray.wait_for_item()

    def test_end_signals_end_the_event_loop(self):
        runtime = self.session.env["XDG_RUNTIME_DIR"]
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                app, _, _ = self.start_app()
                self.assertEqual(len(glob.glob(os.path.join(runtime, TRAY_DIRECTORY))), 1)
                app.process.send_signal(number)
                self.assertEqual(app.wait_exit(), 0, app.stderr())
                self.assertEqual(glob.glob(os.path.join(runtime, TRAY_DIRECTORY)), [])

    def test_closed_standard_streams_are_not_reused(self):
        def close_standard_streams():
            for descriptor in (0, 1, 2):
                os.close(descriptor)
        process = subprocess.Popen([app_binary()], env=self.session.env,
                                   preexec_fn=close_standard_streams)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        self.tray.wait_for_item()
        # By now the main loop, the bus connection and the tray have all opened files.
        for descriptor in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{process.pid}/fd/{descriptor}"), "/dev/null")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=30), 0)

    def test_tray_image_without_a_usable_runtime_directory(self):
        cache = self.session.env["XDG_CACHE_HOME"]
        a_file = os.path.join(self.session.root, "not-a-directory")
        with open(a_file, "w"):
            pass
        cases = {
            "missing": os.path.join(self.session.root, "no-such-runtime-dir"),
            "not a directory": a_file,
            "unset": None,
        }
        for case, runtime in cases.items():
            with self.subTest(case=case):
                app, window, item = self.start_app({"XDG_RUNTIME_DIR": runtime})
                directories = glob.glob(os.path.join(cache, TRAY_DIRECTORY))
                self.assertEqual(len(directories), 1, app.stderr())
                self.assertEqual(stat.S_IMODE(os.stat(directories[0]).st_mode), 0o700)
                self.assertIn(directories[0], self.tray.item_property(item, "IconThemePath"))
                self.assertTrue(os.path.isfile(os.path.join(directories[0], "tray-icon.png")))
                self.assertIn("tray-icon", self.tray.item_property(item, "IconName"))

                app.process.send_signal(signal.SIGTERM)
                self.assertEqual(app.wait_exit(), 0, app.stderr())
                self.assertEqual(glob.glob(os.path.join(cache, TRAY_DIRECTORY)), [])


class WaitingExitTest(unittest.TestCase):
    """The exit waits for a stop whose confirmation never comes (60 s): a second termination
    signal ends the app at once, by that signal. A hang-up, which service managers send right
    after their first termination signal, does not."""

    CASES = {
        "terminated twice": (signal.SIGTERM, (), signal.SIGTERM),
        "interrupted twice": (signal.SIGINT, (), signal.SIGINT),
        "hang-up between": (signal.SIGTERM, (signal.SIGHUP,), signal.SIGTERM),
    }

    def test_second_termination_signal_ends_a_waiting_exit(self):
        # One road for all cases: the accessibility library keeps its first bus.
        road = Road(badge="none")
        self.addCleanup(road.close)
        road.clinic.control("realtime", {"behaviour": "no_confirm"})
        for number, (name, (first, between, second)) in enumerate(self.CASES.items()):
            with self.subTest(case=name):
                if number > 0:
                    # Killed here should the case before have left it running.
                    road.app.stop()
                    road.start_app()
                app = road.app
                self.ready_to_record(road)
                road.microphone_recording(1)
                road.wait_for_end_message()

                app.process.send_signal(first)
                wait_until(lambda: not app.visible_windows(), 3, "the window hidden")
                for number in between:
                    app.process.send_signal(number)
                # Long enough for a signal to have been handled by the event loop.
                time.sleep(1.5)
                self.assertIsNone(app.process.poll(), "ended before the second termination signal")

                sent = time.monotonic()
                app.process.send_signal(second)
                self.assertEqual(app.wait_exit(timeout=15), -second, app.stderr())
                print(f"{name}: ended {time.monotonic() - sent:.2f} s after the second signal",
                      file=sys.stderr)

    @staticmethod
    def ready_to_record(road):
        """The recorder view, logging in where the page shows the login view."""
        def either():
            names = [button.name for button in road.person.find_all("push button")]
            return "录音" in names or "登录" in names
        wait_until(either, 30, "the login or the recorder view")
        if not road.person.find_all("push button", name="录音"):
            road.log_in()
        road.record_button()

if __name__ == "__main__":
    unittest.main(verbosity=2)
