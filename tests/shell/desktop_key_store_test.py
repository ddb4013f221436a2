"""The journals' key store against a real gnome-keyring-daemon on a private session bus, and
with no Secret Service at all. Run by CTest with the probe's path as the only argument."""

import base64
import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROBE = None
# The store gives a silent keyring 5 s; a probe past this has waited on the keyring itself.
PROBE_LIMIT_S = 15

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateDesktop:
    """A session bus of its own, with its own home and runtime folders; a keyring on request."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="key-store-test-")
        root = self.folder.name
        self.data_dir = os.path.join(root, "data", "com.tessam.recorder")
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(HOME=root, XDG_DATA_HOME=os.path.join(root, "data"),
                        XDG_RUNTIME_DIR=runtime)
        # A bus that starts nothing on demand: the system's session bus would start
        # gnome-keyring-daemon by itself at the first call, with no keyring unlocked.
        config = os.path.join(root, "bus.conf")
        with open(config, "w") as config_file:
            config_file.write(BUS_CONFIG)
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.keyring = None

    def start_keyring(self, unlocked=True):
        """With unlocked=False no login keyring is made or opened, and no prompt can be shown."""
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", *(["--unlock"] if unlocked else []),
             "--components=secrets", "--foreground"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env)
        if unlocked:
            self.keyring.stdin.write(b"test-password")
        self.keyring.stdin.close()
        deadline = time.monotonic() + 20
        while not self.name_has_owner("org.freedesktop.secrets"):
            if time.monotonic() > deadline or self.keyring.poll() is not None:
                raise AssertionError("gnome-keyring-daemon did not come up")
            time.sleep(0.1)

    def name_has_owner(self, name):
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=self.env, capture_output=True, text=True, timeout=10)
        return "boolean true" in answer.stdout

    def probe(self):
        started = time.monotonic()
        run = subprocess.run([PROBE, self.data_dir], env=self.env, capture_output=True,
                             text=True, timeout=60)
        took = time.monotonic() - started
        if run.returncode != 0:
            raise AssertionError(f"probe failed: {run.stderr}")
        answer = json.loads(run.stdout)
        answer["took_s"] = took
        return answer

    def secret_tool(self, *arguments):
        return subprocess.run(["secret-tool", *arguments], env=self.env, capture_output=True,
                              text=True, timeout=30)

    @property
    def key_file(self):
        return os.path.join(self.data_dir, "journal.key")

    def close(self):
        for process in (self.keyring, self.bus):
            if process and process.poll() is None:
                process.send_signal(signal.SIGCONT)
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.folder.cleanup()


def fingerprint_of_file(path):
    with open(path, "rb") as key_file:
        return hashlib.sha256(key_file.read()).hexdigest()


class DesktopKeyStoreTest(unittest.TestCase):
    def setUp(self):
        self.desktop = PrivateDesktop()
        self.addCleanup(self.desktop.close)

    def test_key_is_made_once_in_the_keyring_and_found_by_the_next_process(self):
        self.desktop.start_keyring()
        first = self.desktop.probe()
        second = self.desktop.probe()
        self.assertEqual(first["fingerprint"], second["fingerprint"])
        self.assertFalse(os.path.exists(self.desktop.key_file))

        stored = self.desktop.secret_tool("lookup", "purpose", "journal-key")
        self.assertEqual(stored.returncode, 0, stored.stderr)
        key = base64.b64decode(stored.stdout.strip(), validate=True)
        self.assertEqual(len(key), 32)
        self.assertEqual(hashlib.sha256(key).hexdigest(), first["fingerprint"])

        # The item's label and attributes are readable without unlocking: no key in them.
        listing = self.desktop.secret_tool("search", "--all", "purpose", "journal-key")
        described = listing.stdout + listing.stderr
        self.assertIn("attribute.purpose = journal-key", described)
        self.assertIn("com.tessam.recorder.JournalKey", described)
        public = [line for line in described.splitlines() if not line.startswith("secret = ")]
        self.assertEqual(len([line for line in public if line.startswith("label = ")]), 1)
        for text in (stored.stdout.strip(), key.hex(), base64.b64encode(key).decode()[:16]):
            self.assertNotIn(text, "\n".join(public))

    def test_without_a_secret_service_the_key_file_is_used(self):
        first = self.desktop.probe()
        self.assertFalse(self.desktop.name_has_owner("org.freedesktop.secrets"))
        self.assertLess(first["took_s"], PROBE_LIMIT_S)
        self.assertEqual(stat.S_IMODE(os.stat(self.desktop.key_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.desktop.data_dir).st_mode), 0o700)
        self.assertEqual(fingerprint_of_file(self.desktop.key_file), first["fingerprint"])
        self.assertEqual(self.desktop.probe()["fingerprint"], first["fingerprint"])

    def test_a_keyring_that_does_not_answer_counts_as_absent(self):
        self.desktop.start_keyring()
        self.desktop.keyring.send_signal(signal.SIGSTOP)
        answer = self.desktop.probe()
        self.assertLess(answer["took_s"], PROBE_LIMIT_S)
        self.assertEqual(fingerprint_of_file(self.desktop.key_file), answer["fingerprint"])

    def test_a_locked_keyring_leaves_the_key_to_the_file(self):
        self.desktop.start_keyring(unlocked=False)
        answer = self.desktop.probe()
        self.assertLess(answer["took_s"], PROBE_LIMIT_S)
        self.assertEqual(fingerprint_of_file(self.desktop.key_file), answer["fingerprint"])
        self.assertEqual(self.desktop.probe()["fingerprint"], answer["fingerprint"])

    def test_a_key_file_from_before_the_keyring_stays_in_use(self):
        from_file = self.desktop.probe()
        self.desktop.start_keyring()
        self.assertEqual(self.desktop.probe()["fingerprint"], from_file["fingerprint"])


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
