#!/usr/bin/env python3
"""The real binary as the operating system meets it: ended by signals, started with closed
standard streams, and started without a usable runtime directory."""

import glob
import os
import signal
import stat
import subprocess
import unittest

from app_harness import RecorderApp, TrayWatcher, DesktopSession, app_binary, wait_until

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
