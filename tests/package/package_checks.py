"""What every Debian package made from a build must hold, whatever its architecture: made by
CPack from the build folder in RECORDER_BUILD_DIR and unpacked into a scratch root."""

import glob
import json
import os
import re
import subprocess
import tempfile

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..")

# Run-time libraries the program links, by the names of Debian's library packages.
EXPECTED_DEPENDENCIES = ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libayatana-appindicator3-1",
                         "librtaudio6"]


def packaged_identity():
    with open(os.path.join(SOURCE_DIR, "src", "config", "packaged_config.json"), encoding="utf-8") as file:
        config = json.load(file)
    return config["version"], config["identifier"], config["package"]["packageName"]


def dependencies(depends):
    """`name (>= version)` entries of a Depends field as (name, relation, version) triples."""
    entries = []
    for entry in depends.split(","):
        match = re.fullmatch(r"\s*([^\s(]+)\s*(?:\(\s*([<>=]+)\s*([^)\s]+)\s*\))?\s*", entry)
        assert match, f"unexpected Depends entry {entry!r}"
        entries.append(match.groups())
    return entries


class PackageChecks:
    """Mixed into a unittest.TestCase: makes the package once for the class."""

    @classmethod
    def setUpClass(cls):
        build_dir = os.environ["RECORDER_BUILD_DIR"]
        cls.scratch = tempfile.TemporaryDirectory(prefix="recorder-package-")
        output = os.path.join(cls.scratch.name, "out")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                        "-B", output], cwd=build_dir, check=True, stdout=subprocess.DEVNULL)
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

    def expected_architecture(self):
        return os.environ.get("RECORDER_DEBIAN_ARCHITECTURE") or subprocess.run(
            ["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()

    def test_control_fields(self):
        version, _, package_name = packaged_identity()
        architecture = self.expected_architecture()
        self.assertEqual(self.field("Package"), package_name)
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), architecture)
        self.assertEqual(os.path.basename(self.package), f"{package_name}_{version}_{architecture}.deb")

        depends = [name for name, _, _ in dependencies(self.field("Depends"))]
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
        self.assertTrue(os.path.isfile(os.path.join(
            self.root, "usr", "share", "icons", "hicolor", "scalable", "apps", f"{identifier}.svg")))
