#!/usr/bin/env python3
"""The package of a cross build, checked on the build machine: its program is an executable for
the target whose every library the target's own loader, run by the emulator, finds in the root
built against, and its dependencies name packages of that root at versions the root has."""

import os
import shlex
import struct
import subprocess
import unittest

from package_checks import PackageChecks, dependencies, packaged_identity

# ELF machine numbers of Debian's architectures.
ELF_MACHINES = {"amd64": 62, "arm64": 183, "armhf": 40, "riscv64": 243}
PT_INTERP = 3


def elf_facts(path):
    """The machine and the program interpreter of a 64- or 32-bit little-endian ELF file."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] != b"\x7fELF" or data[5] != 1:
        raise AssertionError(f"{path} is not a little-endian ELF file")
    wide = data[4] == 2
    machine = struct.unpack_from("<H", data, 18)[0]
    if wide:
        phoff, = struct.unpack_from("<Q", data, 32)
        entry_size, count = struct.unpack_from("<HH", data, 54)
    else:
        phoff, = struct.unpack_from("<I", data, 28)
        entry_size, count = struct.unpack_from("<HH", data, 42)
    interpreter = None
    for index in range(count):
        header = phoff + index * entry_size
        kind, = struct.unpack_from("<I", data, header)
        if kind != PT_INTERP:
            continue
        if wide:
            offset, = struct.unpack_from("<Q", data, header + 8)
            size, = struct.unpack_from("<Q", data, header + 32)
        else:
            offset, = struct.unpack_from("<I", data, header + 4)
            size, = struct.unpack_from("<I", data, header + 16)
        interpreter = data[offset:offset + size].rstrip(b"\0").decode()
    return machine, interpreter


def satisfied(version, relation, wanted):
    operators = {">=": "ge", "<=": "le", "=": "eq", ">>": "gt", "<<": "lt"}
    return subprocess.run(["dpkg", "--compare-versions", version, operators[relation], wanted]).returncode == 0


class CrossPackageTest(PackageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sysroot = os.environ["RECORDER_SYSROOT"]
        cls.emulator = shlex.split(os.environ["RECORDER_EMULATOR"])
        _, _, package_name = packaged_identity()
        cls.executable = os.path.join(cls.root, "usr", "bin", package_name)

    def test_executable_is_for_the_target(self):
        machine, interpreter = elf_facts(self.executable)
        self.assertEqual(machine, ELF_MACHINES[self.expected_architecture()])
        self.assertIsNotNone(interpreter)
        self.assertTrue(os.path.exists(self.sysroot + interpreter), interpreter)

    def test_every_needed_library_resolves_in_the_root(self):
        _, interpreter = elf_facts(self.executable)
        listing = subprocess.run(self.emulator + [self.sysroot + interpreter, "--list", self.executable],
                                 capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stdout + listing.stderr)
        resolved = {}
        for line in listing.stdout.splitlines():
            name, arrow, place = line.strip().partition(" => ")
            if arrow:
                resolved[name] = place.split(" (")[0]
        self.assertIn("libwebkit2gtk-4.1.so.0", resolved)
        for name, path in resolved.items():
            # The emulator opens a path in the root where it exists there and on this machine
            # otherwise: each library must be the root's. The loader names itself by the path
            # it was started with, already in the root.
            if not path.startswith(self.sysroot + "/"):
                path = self.sysroot + path
            self.assertTrue(os.path.exists(path), f"{name} => {path}")

    def test_dependencies_are_packages_of_the_root(self):
        architecture = self.expected_architecture()
        with open(os.path.join(self.sysroot, "DEBIAN", "packages"), encoding="utf-8") as file:
            root_packages = {name: (version, arch) for name, version, arch in (line.split() for line in file)}
        for name, relation, wanted in dependencies(self.field("Depends")):
            self.assertIn(name, root_packages)
            version, arch = root_packages[name]
            self.assertIn(arch, (architecture, "all"), name)
            if relation:
                self.assertTrue(satisfied(version, relation, wanted), f"{name} {version} {relation} {wanted}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
