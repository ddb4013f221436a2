#!/usr/bin/env python3
"""The real binary on a private X display with a window manager: its one window, the
single-instance guard, closing, and the privacy of its website data."""

import os
import signal
import stat
import subprocess
import time
import unittest

from app_harness import RecorderApp, TrayWatcher, DesktopSession, wait_until


class ShellWindowTest(unittest.TestCase):
    def setUp(self):
        self.session = DesktopSession()
        self.session.__enter__()
        self.addCleanup(self.session.close)

    def start_app(self):
        app = RecorderApp(self.session)
        self.addCleanup(app.stop)
        return app, app.wait_for_window()

    def test_window_second_launch_and_close(self):
        app, window = self.start_app()

        app.wait_for_size(window, 360, 430)
        geometry = app.geometry(window)
        self.assertEqual((geometry["x"], geometry["y"]), ((1280 - 360) // 2, (800 - 430) // 2))
        state = app.property(window, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        # On every workspace: the window manager keeps it on the "all desktops" desktop.
        self.assertIn("4294967295", app.property(window, "_NET_WM_DESKTOP"))
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        # The window's icon is the packaged 32-pixel image.
        self.assertIn("Icon (32 x 32)", app.property(window, "_NET_WM_ICON"))
        # Motif hints: flags, functions, decorations: decorations 0 means no frame.
        hints = app.property(window, "_MOTIF_WM_HINTS")
        self.assertRegex(hints, r"=\s*0x2, 0x0, 0x0|=\s*2, 0, 0", hints)

        # The page has rendered: the window shows more than one flat colour.
        app.wait_for_page(window)

        second = subprocess.run([app.process.args[0]], env=app.env, timeout=20,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(len(app.windows()), 1)
        self.assertIsNone(app.process.poll())

        subprocess.run(["wmctrl", "-i", "-c", window], env=app.env, check=True)
        self.assertEqual(app.wait_exit(), 0)

    def test_second_launch_brings_back_a_minimised_window_whatever_its_arguments(self):
        app, window = self.start_app()
        # Arguments GLib's own command-line parser would act on included: none has an effect.
        for arguments in ([], ["--ignored", "argument"], ["--gapplication-service"],
                          ["x", "--gapplication-service"], ["--help"], ["--", "--version"]):
            with self.subTest(arguments=arguments):
                app.x("xdotool", "windowminimize", "--sync", window)
                wait_until(lambda: app.geometry(window)["map_state"] != "IsViewable", 10,
                           "minimised")
                second = subprocess.run([app.process.args[0], *arguments], env=app.env,
                                        timeout=20, capture_output=True, text=True)
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertEqual(second.stdout, "")
                wait_until(lambda: app.geometry(window)["map_state"] == "IsViewable", 10,
                           "shown again")
                self.assertEqual(app.visible_windows(), [window])
        self.assertIsNone(app.process.poll())

    def test_second_launch_that_cannot_reach_the_running_copy_fails_cleanly(self):
        app, window = self.start_app()
        # A running copy whose event loop does not answer: the hand-over runs into D-Bus's
        # own time-out.
        os.kill(app.process.pid, signal.SIGSTOP)
        self.addCleanup(lambda: app.process.poll() is None and
                        os.kill(app.process.pid, signal.SIGCONT))
        second = subprocess.run([app.process.args[0]], env=app.env, timeout=90,
                                capture_output=True, text=True)
        os.kill(app.process.pid, signal.SIGCONT)
        # Not success, and not a crash either: an exit code of its own and a message.
        self.assertGreater(second.returncode, 0, second.stderr)
        self.assertIn("failed to hand over to the running instance", second.stderr)
        # The running copy catches up on what queued while it was stopped, then shows its
        # window as before.
        wait_until(lambda: app.visible_windows() == [window], 10, "the running copy's window")

    def test_dragging_the_title_bar_moves_the_window(self):
        app, window = self.start_app()
        app.wait_for_page(window)
        before = app.geometry(window)
        # The login view's title bar asks the shell to move the window on a primary press.
        start_x, start_y = before["x"] + 60, before["y"] + 10
        app.x("xdotool", "mousemove", str(start_x), str(start_y))
        app.x("xdotool", "mousedown", "1")
        for step in range(1, 11):
            app.x("xdotool", "mousemove", str(start_x + 12 * step), str(start_y + 6 * step))
            time.sleep(0.03)
        app.x("xdotool", "mouseup", "1")
        wait_until(lambda: (app.geometry(window)["x"], app.geometry(window)["y"]) !=
                   (before["x"], before["y"]), 10, "the window to move")
        after = app.geometry(window)
        self.assertGreater(after["x"], before["x"])
        self.assertGreater(after["y"], before["y"])

    def test_website_data_is_private(self):
        app, window = self.start_app()
        app.wait_for_page(window)
        data_dir = os.path.join(self.session.env["XDG_DATA_HOME"], "com.tessam.recorder")
        wait_until(lambda: os.path.isdir(data_dir), 10, "the website data directory")
        app.x("wmctrl", "-i", "-c", window)
        self.assertEqual(app.wait_exit(), 0)

        self.assertEqual(stat.S_IMODE(os.stat(data_dir).st_mode), 0o700)
        for root, directories, files in os.walk(data_dir):
            for name in directories + files:
                mode = stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode)
                self.assertEqual(mode & 0o077, 0, f"{os.path.join(root, name)} is {oct(mode)}")


class TrayTest(unittest.TestCase):
    def test_menu_show_and_quit(self):
        with DesktopSession() as session:
            watcher = TrayWatcher(session)
            app = RecorderApp(session)
            self.addCleanup(app.stop)
            window = app.wait_for_window()
            item = watcher.wait_for_item()
            menu = watcher.menu_path(item)
            items = watcher.menu_items(item, menu)
            self.assertEqual([label for _, label in items], ["显示录音器", "退出"])

            runtime = session.env["XDG_RUNTIME_DIR"]
            tray_dirs = [d for d in os.listdir(runtime) if d.startswith("com.tessam.recorder-tray-")]
            self.assertEqual(len(tray_dirs), 1)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(runtime, tray_dirs[0])).st_mode), 0o700)

            app.x("xdotool", "windowminimize", "--sync", window)
            wait_until(lambda: app.geometry(window)["map_state"] != "IsViewable", 10, "minimised")
            watcher.click(item, menu, items[0][0])
            wait_until(lambda: app.geometry(window)["map_state"] == "IsViewable", 10, "shown")

            watcher.click(item, menu, items[1][0])
            self.assertEqual(app.wait_exit(), 0)
            self.assertFalse(os.path.exists(os.path.join(runtime, tray_dirs[0])))


if __name__ == "__main__":
    unittest.main(verbosity=2)
