#!/usr/bin/env python3
"""The Debian package as a user's machine gets it: made by CPack from this build, unpacked into
a scratch root, and its installed program started on a private desktop."""

import glob
import json
import os
import re
import subprocess
import tempfile
import unittest

from app_harness import RecorderApp, DesktopSession

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..")
BUILD_DIR = os.environ["RECORDER_BUILD_DIR"]

# Run-time libraries the program links, by the names of Debian's library packages.
EXPECTED_DEPENDENCIES = ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libayatana-appindicator3-1",
                         "librtaudio6"]


def packaged_identity():
    with open(os.path.join(SOURCE_DIR, "src", "config", "packaged_config.json"), encoding="utf-8") as file:
        config = json.load(file)
    return config["version"], config["identifier"], config["package"]["packageName"]


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="recorder-package-")
        output = os.path.join(cls.scratch.name, "out")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                        "-B", output], cwd=BUILD_DIR, check=True, stdout=subprocess.DEVNULL)
        packages = glob.glob(os.path.join(output, "*.deb"))
        assert len(packages) == 1, packages
        cls.package = packages[0]
        cls.root = os.path.join(cls.scratch.name, "root")
        subprocess.run(["dpkg", "-x", cls.package, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.package, name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_control_fields(self):
        version, _, package_name = packaged_identity()
        self.assertEqual(self.field("Package"), package_name)
        self.assertEqual(self.field("Version"), version)
        self.assertTrue(os.path.basename(self.package).startswith(f"{package_name}_{version}_"))

        depends = [re.sub(r"\s*\(.*\)", "", entry).strip() for entry in self.field("Depends").split(",")]
        for library in EXPECTED_DEPENDENCIES:
            self.assertIn(library, depends)
        self.assertEqual([d for d in depends if d.endswith("-dev")], [])
        recommends = [entry.strip() for entry in self.field("Recommends").split(",")]
        self.assertEqual(sorted(recommends), ["fonts-noto-cjk", "fonts-noto-core"])

    def test_installed_files(self):
        _, identifier, package_name = packaged_identity()
        executable = os.path.join(self.root, "usr", "bin", package_name)
        self.assertTrue(os.access(executable, os.X_OK))
        with open(os.path.join(self.root, "usr", "share", "applications", f"{identifier}.desktop"),
                  encoding="utf-8") as file:
            entry = file.read()
        self.assertIn(f"Exec=/usr/bin/{package_name}\n", entry)
        self.assertIn(f"Icon={identifier}\n", entry)
        for size in (16, 24, 32, 48, 64, 128, 256):
            self.assertTrue(os.path.isfile(os.path.join(
                self.root, "usr", "share", "icons", "hicolor", f"{size}x{size}", "apps", f"{identifier}.png")))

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
