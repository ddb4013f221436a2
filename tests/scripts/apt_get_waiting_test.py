#!/usr/bin/env python3
"""scripts/apt-get-waiting against the real package manager's lock, held by another process
as an automatic update would hold it."""

import fcntl
import multiprocessing
import os
import shutil
import subprocess
import tempfile
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "apt-get-waiting")
FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend"


def hold_lock(seconds, held, released_at):
    with open(FRONTEND_LOCK, "w") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        held.set()
        time.sleep(seconds)
        released_at.value = time.monotonic()


@unittest.skipUnless(os.geteuid() == 0, "the package manager's lock needs root")
class AptGetWaitingTest(unittest.TestCase):
    def run_while_locked(self, hold_seconds, arguments, wait_seconds):
        held, released_at = multiprocessing.Event(), multiprocessing.Value("d", 0.0)
        holder = multiprocessing.Process(target=hold_lock, args=(hold_seconds, held, released_at))
        holder.start()
        self.addCleanup(holder.join)
        self.assertTrue(held.wait(10))
        result = subprocess.run([SCRIPT, *arguments], capture_output=True, text=True,
                                env={**os.environ, "RECORDER_APT_WAIT_SECONDS": str(wait_seconds)})
        return result, time.monotonic(), released_at

    def test_waits_for_the_lock_then_runs(self):
        result, finished_at, released_at = self.run_while_locked(3, ["check", "-qq"], 60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Waiting for another package manager", result.stderr)
        self.assertGreater(released_at.value, 0)
        self.assertGreaterEqual(finished_at, released_at.value)

    def test_gives_up_when_the_lock_stays_held(self):
        result, _, released_at = self.run_while_locked(8, ["check", "-qq"], 2)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("giving up", result.stderr)
        self.assertEqual(released_at.value, 0)

    def test_other_failures_end_at_once(self):
        result = subprocess.run([SCRIPT, "-s", "install", "no-such-package-for-the-recorder"],
                                capture_output=True, text=True,
                                env={**os.environ, "RECORDER_APT_WAIT_SECONDS": "60"})
        self.assertEqual(result.returncode, 100)
        self.assertIn("Unable to locate package", result.stderr)
        self.assertNotIn("Waiting", result.stderr)

    def test_user_who_is_not_root_fails_at_once_with_apts_message(self):
        # apt cannot open its lock files for such a user; the message names the lock too.
        cases = {"check": (["check", "-qq"], "are you root?"),
                 "update": (["update", "-qq"], "Unable to lock directory")}
        # A copy that the user can reach: the checkout may sit under root's home.
        directory = tempfile.mkdtemp(prefix="apt-get-waiting-")
        self.addCleanup(shutil.rmtree, directory)
        os.chmod(directory, 0o755)
        script = shutil.copy(SCRIPT, directory)
        for name, (arguments, message) in cases.items():
            with self.subTest(case=name):
                # Shorter than the allowed wait: a script that waits fails by the time-out.
                result = subprocess.run(
                    ["runuser", "-u", "nobody", "--", script, *arguments],
                    capture_output=True, text=True, timeout=45,
                    env={**os.environ, "RECORDER_APT_WAIT_SECONDS": "60"})
                self.assertEqual(result.returncode, 100, result.stderr)
                self.assertIn("Permission denied", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Waiting", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
