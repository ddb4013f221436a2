#!/usr/bin/env python3
"""The Debian package as a user's machine gets it: made by CPack from this build, unpacked into
a scratch root, and its installed program started on a private desktop."""

import os
import sys
import unittest

from app_harness import RecorderApp, DesktopSession

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "package"))
from package_checks import PackageChecks, packaged_identity  # noqa: E402


class PackageTest(PackageChecks, unittest.TestCase):
    def test_installed_program_shows_its_window(self):
        _, _, package_name = packaged_identity()
        os.environ["RECORDER_APP"] = os.path.join(self.root, "usr", "bin", package_name)
        with DesktopSession() as session:
            app = RecorderApp(session)
            try:
                window = app.wait_for_window()
                app.wait_for_page(window)
                app.x("wmctrl", "-i", "-c", window)
                self.assertEqual(app.wait_exit(), 0)
            finally:
                app.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
