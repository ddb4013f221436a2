#!/usr/bin/env python3
"""Memory of the page's web process over a microphone recording of a given length: its private
dirty memory every 30 s while recording, its growth per minute after the first minute, and its
size once the view is idle again, beside its size before the recording.

Usage: measure_memory_growth.py BUILD_DIR [--minutes N] [--idle-minutes N]
                                [--beside NAME=BINARY ...] [--without-accessibility]
                                [--smaps-dir DIR] [--json FILE]

With --beside, other builds of the app (the one before a change, say) record at the same time,
each on a private desktop in a network namespace of its own (the stand-in clinic listens on a
fixed port), so all of them share the machine's load alike. Run it as a user that may create
network namespaces (as the test suite's recipe does). With --smaps-dir, the web process's full
/proc/PID/smaps is kept at each sample, to see which mappings grow.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import desktop_harness  # noqa: F401 (the harness's modules, imported where they are used)
from app_harness import RecorderApp, wait_until
from measure_startup_memory import beside_builds, descendants, process_name

# The kernel keeps 15 characters of a process's name.
WEB_PROCESS = "WebKitWebProces"

# The upload session ends a recording by itself an hour after it started.
LONGEST_MINUTES = 59


def web_process(app_pid):
    found = [pid for pid in descendants(app_pid) if process_name(pid) == WEB_PROCESS]
    if len(found) != 1:
        raise RuntimeError(f"expected one web process under {app_pid}, found {found}")
    return found[0]


def rollup(pid):
    """Private dirty and PSS of one process, in KiB."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as file:
        for line in file:
            key, _, rest = line.partition(":")
            if key in ("Private_Dirty", "Pss"):
                figures[key] = int(rest.split()[0])
    return figures


def slope_per_minute(samples):
    """Least-squares growth in KiB a minute of (seconds, KiB) samples."""
    count = len(samples)
    if count < 2:
        return 0.0
    mean_t = sum(t for t, _ in samples) / count
    mean_v = sum(v for _, v in samples) / count
    spread = sum((t - mean_t) ** 2 for t, _ in samples)
    return 60.0 * sum((t - mean_t) * (v - mean_v) for t, v in samples) / spread


class Sampler:
    def __init__(self, pid, smaps_dir, label):
        self.pid = pid
        self.smaps_dir = smaps_dir
        self.label = label

    def take(self, stage, seconds):
        """One sample, also printed at once as a line of JSON, so a road that fails late
        still leaves its samples."""
        figures = rollup(self.pid)
        if self.smaps_dir:
            os.makedirs(self.smaps_dir, exist_ok=True)
            name = f"{self.label}-{stage}-{int(seconds):05d}.smaps"
            with open(f"/proc/{self.pid}/smaps") as source, \
                    open(os.path.join(self.smaps_dir, name), "w") as target:
                target.write(source.read())
        sample = {"stage": stage, "seconds": round(seconds, 1),
                  "private_dirty_kib": figures["Private_Dirty"], "pss_kib": figures["Pss"]}
        print(json.dumps(sample), flush=True)
        return sample


class AccessibleSteps:
    """The clinician's steps, checked through the accessibility tree as the roads do."""

    def __init__(self, road):
        self.road = road
        self.app = road.app

    def start_recording(self):
        self.road.press_record_button()
        self.road.wait_for_recording()

    def stop_recording(self):
        self.road.press_record_button()
        self.road.person.wait_to_see("已保存", timeout=90)
        # A press on the check mark brings the view back to idle.
        self.road.press_record_button()
        self.road.wait_for_idle()


class BlindSteps:
    """The same steps in a copy of the app started without the accessibility bridge
    (NO_AT_BRIDGE=1), after the accessible one has logged in: presses where the record button
    was, and the clinic's record of the session as the check."""

    def __init__(self, road):
        self.road = road
        window = road.app.geometry(road.window)
        point = road.record_button()
        self.offset = (point[0] - window["x"], point[1] - window["y"])
        road.app.stop()
        self.app = RecorderApp(road.session, extra_env={"NO_AT_BRIDGE": "1"})
        road.app = self.app
        self.window = self.app.wait_for_window()
        # The stored login brings the recorder view back at its size.
        self.app.wait_for_size(self.window, 180, 290)
        self.app.wait_for_page(self.window)

    def press(self):
        window = self.app.geometry(self.window)
        self.road.person.click_at(window["x"] + self.offset[0], window["y"] + self.offset[1])

    def start_recording(self):
        self.press()
        wait_until(lambda: any(entry.get("event") == "open" for entry in self.road.clinic.sessions()),
                   30, "the recording's session at the clinic")

    def stop_recording(self):
        self.press()
        self.road.wait_for_closed_sessions(1)
        # The stop's answer reaches the page at once; a press on the check mark then brings the
        # view back to idle.
        time.sleep(2)
        self.press()


def measure_road(binary, minutes, idle_minutes, interval, smaps_dir, label, accessibility):
    """One recording in `binary`: the idle view, the recording, the idle view after it."""
    os.environ["RECORDER_APP"] = binary
    from road import Road
    road = Road(badge="none")
    samples = []
    try:
        road.log_in()
        road.record_button()
        steps = AccessibleSteps(road) if accessibility else BlindSteps(road)
        sampler = Sampler(web_process(steps.app.process.pid), smaps_dir, label)
        time.sleep(interval)
        samples.append(sampler.take("before", 0))

        steps.start_recording()
        start = time.monotonic()
        for step in range(1, int(minutes * 60 / interval) + 1):
            time.sleep(max(0.0, start + step * interval - time.monotonic()))
            samples.append(sampler.take("recording", time.monotonic() - start))
        steps.stop_recording()
        idle_start = time.monotonic()
        for step in range(1, int(idle_minutes * 60 / interval) + 1):
            time.sleep(max(0.0, idle_start + step * interval - time.monotonic()))
            samples.append(sampler.take("idle", time.monotonic() - idle_start))
    finally:
        road.close()
    return samples


def start_road(build_dir, binary, args, label):
    """One road in a process of its own, in a network namespace of its own: the accessibility
    library binds to the first session's bus when imported, and the stand-in's port is fixed."""
    command = [sys.executable, os.path.abspath(__file__), build_dir, "--road-of", binary,
               "--minutes", str(args.minutes), "--idle-minutes", str(args.idle_minutes),
               "--interval", str(args.interval), "--label", label]
    if args.without_accessibility:
        command.append("--without-accessibility")
    if args.smaps_dir:
        command += ["--smaps-dir", os.path.abspath(args.smaps_dir)]
    script = 'ip link set lo up && exec "$@"'
    return subprocess.Popen(["unshare", "-n", "sh", "-c", script, "sh", *command],
                            stdout=subprocess.PIPE, text=True)


def summary(samples):
    before = samples[0]["private_dirty_kib"]
    recording = [(s["seconds"], s["private_dirty_kib"]) for s in samples
                 if s["stage"] == "recording"]
    after_first = [(t, v) for t, v in recording if t >= 59]
    idle = [s["private_dirty_kib"] for s in samples if s["stage"] == "idle"]
    return {
        "before_kib": before,
        "first_minute_kib": after_first[0][1] if after_first else None,
        "end_kib": recording[-1][1] if recording else None,
        "growth_kib_per_minute": slope_per_minute(after_first),
        "idle_after_kib": idle[-1] if idle else None,
    }


def report(name, samples):
    figures = summary(samples)
    mib = 1024.0
    print(f"[{name}]")
    print("  private dirty of the web process (MiB): " + ", ".join(
        f"{s['stage'][0]}{s['seconds']:.0f}s {s['private_dirty_kib'] / mib:.1f}" for s in samples))
    line = f"  before {figures['before_kib'] / mib:.1f} MiB"
    if figures["first_minute_kib"] is not None:
        line += (f"; after 1 min {figures['first_minute_kib'] / mib:.1f} MiB, at the end "
                 f"{figures['end_kib'] / mib:.1f} MiB; growth after the first minute "
                 f"{figures['growth_kib_per_minute'] / mib:.2f} MiB a minute")
    if figures["idle_after_kib"] is not None:
        line += f"; idle again {figures['idle_after_kib'] / mib:.1f} MiB"
    print(line)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--idle-minutes", type=float, default=2.0,
                        help="how long to sample the idle view after the recording")
    parser.add_argument("--interval", type=float, default=30.0, help="seconds between samples")
    parser.add_argument("--beside", action="append", default=[], metavar="NAME=BINARY",
                        help="also measure another build of the app at the same time, such as "
                             "the one before a change; may be given more than once")
    parser.add_argument("--without-accessibility", action="store_true",
                        help="record in a copy of each app started with NO_AT_BRIDGE=1 once "
                             "it has logged in, so that no accessibility objects are kept")
    parser.add_argument("--smaps-dir", help="keep the web process's smaps of each sample here")
    parser.add_argument("--json", help="also write every sample and figure to this file")
    parser.add_argument("--road-of", metavar="BINARY", help=argparse.SUPPRESS)
    parser.add_argument("--label", default="app", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.minutes > LONGEST_MINUTES:
        parser.error(f"a microphone recording ends by itself after an hour, before its stop "
                     f"could be measured: give at most {LONGEST_MINUTES} minutes")
    if args.road_of:
        measure_road(args.road_of, args.minutes, args.idle_minutes, args.interval,
                     args.smaps_dir, args.label, not args.without_accessibility)
        return

    apps = [("this build", os.path.join(args.build_dir, "src", "app", "tessam-recorder"))]
    apps.extend(beside_builds(parser, args.beside))

    roads = [(name, start_road(args.build_dir, binary, args, f"app{index}"))
             for index, (name, binary) in enumerate(apps)]
    results, failed = {}, False
    for name, process in roads:
        output, _ = process.communicate()
        samples = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
        if process.returncode != 0:
            print(f"[{name}] failed with exit status {process.returncode}", file=sys.stderr)
            failed = True
        if samples:
            results[name] = {"samples": samples, "figures": report(name, samples)}
    if len(results) > 1:
        print("growth after the first minute, side by side: " + ", ".join(
            f"{name} {entry['figures']['growth_kib_per_minute'] / 1024:.2f} MiB a minute"
            for name, entry in results.items()))
    if args.json:
        with open(args.json, "w") as file:
            json.dump(results, file, indent=1)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
