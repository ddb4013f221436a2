"""Runs a test script in namespaces of its own, so that the faults it makes (a firewall rule, a
full disk, a certificate in the system's store) touch nothing outside it.

Call run_in_private_namespaces() at the top of the script, before anything starts: it runs
the script again inside the namespaces and never returns in the first process. X, D-Bus and
the sound server talk over Unix sockets and keep working inside a network namespace."""

import os
import subprocess
import sys

_MARK = "RECORDER_PRIVATE_NAMESPACES"
_PRIVATE_MOUNTS = "RECORDER_PRIVATE_MOUNTS"


def run_in_private_namespaces(mounts=False):
    """A network namespace of its own and, with `mounts`, a mount namespace whose mounts reach
    nothing outside. A root that is no mount point of its own (a chroot) cannot be made
    private: mounts there could reach the machine's own, so the script then runs with the
    network namespace alone and private_mounts() says so."""
    if os.environ.get(_MARK) == "1":
        return
    os.environ[_MARK] = "1"
    private = mounts and subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "true"],
        capture_output=True).returncode == 0
    os.environ[_PRIVATE_MOUNTS] = "1" if private else "0"
    namespaces = ["--net", "--mount", "--propagation", "private"] if private else ["--net"]
    os.execvp("unshare", ["unshare", *namespaces, "--", sys.executable, *sys.argv])


def private_mounts():
    return os.environ.get(_PRIVATE_MOUNTS) == "1"


def loopback_up():
    """The namespace's own loopback starts down."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def small_disk(path, size_bytes):
    """A tmpfs of `size_bytes` mounted over `path` (made if missing, kept 0700): writes past
    it fail with ENOSPC, as on a full disk. Only in a private mount namespace."""
    if not private_mounts():
        raise RuntimeError("a small disk needs a private mount namespace")
    os.makedirs(path, mode=0o700, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_bytes},mode=0700", "tmpfs", path],
                   check=True)


# Every packet to or from the service's port is dropped as it arrives, as on a dead Wi-Fi. In
# the input hook: a drop in the output hook hands the sender a local error, and TCP then
# retries every half second instead of backing off as after a real loss.
_CUT = """
table inet cut {{
    chain in {{
        type filter hook input priority 0; policy accept;
        tcp dport {port} drop
        tcp sport {port} drop
    }}
}}
"""


def cut_network(port=18080):
    subprocess.run(["nft", "-f", "-"], input=_CUT.format(port=port), text=True, check=True)


def restore_network():
    subprocess.run(["nft", "delete", "table", "inet", "cut"], check=True)
