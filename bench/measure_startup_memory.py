#!/usr/bin/env python3
"""Start-up time and memory of the recorder beside a bare GTK + WebKitGTK window, measured in
one run on fresh private desktops.

Start-up: from exec until the page's first control shows in the accessibility tree (the
login button in the app; the page's one button in the bare window), the same instrument for
both. Memory: total PSS of the process and its WebKit helper processes, a few seconds after
start-up.

Usage: measure_startup_memory.py BUILD_DIR [--runs N] [--beside NAME=BINARY ...]

With --beside, other builds of the app (one with software rendering, say) are measured in the
same run, taking turns with this build and the bare window.
"""

import argparse
import json
import os
import statistics
import subprocess
import time

import desktop_harness
from desktop_session import DesktopSession

PROBE = r"""
import sys, time, json
import atspi_driver
app_name, role, name = sys.argv[1], sys.argv[2], sys.argv[3]
atspi_driver.wait_for(app_name, role, name=name, timeout=60)
print(json.dumps({"seen": time.monotonic()}), flush=True)
"""


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(children.get(current, []))
    return found


def process_name(pid):
    """The kernel's name of the process (its first 15 characters), or "" once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as file:
            return file.read().strip()
    except OSError:
        return ""


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as file:
                for line in file:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def beside_builds(parser, entries):
    """[(name, binary)] of the --beside NAME=BINARY entries; a bad one ends the script."""
    builds = []
    for entry in entries:
        name, separator, binary = entry.partition("=")
        # The accessibility tree names the app after its executable's file name.
        if not separator or not os.access(binary, os.X_OK) or \
                os.path.basename(binary) != "tessam-recorder":
            parser.error(f"--beside wants NAME=BINARY of an executable named tessam-recorder, "
                         f"got {entry!r}")
        builds.append((name, os.path.abspath(binary)))
    return builds


def start_desktop_portal(session):
    """A user's desktop session runs the desktop portal already; start it before the clock
    does, so neither program pays for its first activation."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                    "--object-path", "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.StartServiceByName", "org.freedesktop.portal.Desktop",
                    "0"], env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=30)


def measure(command, app_name, role, name, settle):
    with DesktopSession(atspi=True) as session:
        start_desktop_portal(session)
        probe = subprocess.Popen(
            ["/usr/bin/python3", "-c", PROBE, app_name, role, name],
            env=desktop_harness.python_env(session.env), stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)  # Let the probe connect to the bus before the clock starts.
        start = time.monotonic()
        process = subprocess.Popen(command, env=session.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            seen = json.loads(probe.stdout.readline())["seen"]
            time.sleep(settle)
            memory = pss_kib(descendants(process.pid))
        finally:
            process.kill()
            process.wait()
            probe.kill()
            probe.wait()
        return seen - start, memory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--beside", action="append", default=[], metavar="NAME=BINARY",
                        help="also measure another build of the app in the same run; may be "
                             "given more than once")
    args = parser.parse_args()
    commands = {"bare": [os.path.join(args.build_dir, "bench", "bare_webview")],
                "this build": [os.path.join(args.build_dir, "src", "app", "tessam-recorder")]}
    for name, binary in beside_builds(parser, args.beside):
        commands[name] = [binary]

    results = {name: [] for name in commands}
    for _ in range(args.runs):
        for name, command in commands.items():
            if name == "bare":
                results[name].append(measure(command, "bare_webview", "push button", "ready",
                                             args.settle))
            else:
                results[name].append(measure(command, "tessam-recorder", "push button", "登录",
                                             args.settle))

    def summary(kind):
        times = [t for t, _ in results[kind]]
        memory = [m for _, m in results[kind]]
        return statistics.median(times), statistics.median(memory)

    bare_time, bare_memory = summary("bare")
    print(f"bare window (median of {args.runs}): start-up {bare_time * 1000:.0f} ms, "
          f"PSS with WebKit processes {bare_memory / 1024:.1f} MiB")
    for name in commands:
        if name == "bare":
            continue
        app_time, app_memory = summary(name)
        print(f"[{name}] start-up to first page control (median of {args.runs}): "
              f"{app_time * 1000:.0f} ms, ratio {app_time / bare_time:.2f}; "
              f"PSS with WebKit processes (median): {app_memory / 1024:.1f} MiB, "
              f"ratio {app_memory / bare_memory:.2f}")


if __name__ == "__main__":
    main()
