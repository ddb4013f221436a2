#!/usr/bin/env python3
"""Memory and CPU of the whole app (its process and its WebKit processes) in use, beside a bare
GTK + WebKitGTK window, measured in one run on private desktops with the stand-in clinic:

- memory (total PSS) on the login view, and on the recorder view while recording;
- CPU while recording a microphone session, and at idle in the recorder view;
- wake-ups of the app's own process at idle (voluntary context switches per second).

The recording CPU is taken on two desktops, both with the end-to-end harness's parts (Xvfb,
openbox, a session bus with the tray watcher and the accessibility bus, a 48 kHz sine source):
`harness`, the benchmark's own road, and `plain`, as a clinician's session would have it (see
DESKTOPS). Each is measured with GTK's animations on and off (the desktop's setting, which
the page follows), --rounds times, taking turns, and its spread is printed.

Usage: measure_recording.py BUILD_DIR [--seconds N] [--beside NAME=BINARY ...] [--rounds N]
                            [--desktop harness|plain ...] [--animations on|off ...]

With --beside, other builds of the app (the one before a change, say) are measured in the
same run under the same load, and their figures are printed beside this build's.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import desktop_harness
from measure_startup_memory import beside_builds, descendants, process_name, pss_kib

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return total


def voluntary_switches(pid):
    """Voluntary context switches of the main thread: each one is a wake-up of the event loop."""
    with open(f"/proc/{pid}/status") as file:
        for line in file:
            if line.startswith("voluntary_ctxt_switches"):
                return int(line.split()[1])
    return 0


def threads_of(pids):
    """(process name, thread name) of every thread of `pids`, by thread id."""
    threads = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as file:
                    threads[(pid, int(tid))] = (process_name(pid), file.read().strip())
            except OSError:
                continue
    return threads


def thread_ticks(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as file:
            fields = file.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def cpu_percent(pid, seconds):
    """CPU of the process tree in percent of one core: in all, by process name, and by
    process and thread name (where the time goes)."""
    pids = descendants(pid)
    threads = threads_of(pids)
    before = {p: cpu_ticks([p]) for p in pids}
    before_threads = {key: thread_ticks(*key) for key in threads}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    by_name = {}
    for p in pids:
        share = 100.0 * (cpu_ticks([p]) - before[p]) / TICKS / elapsed
        by_name[process_name(p)] = by_name.get(process_name(p), 0.0) + share
    by_thread = {}
    for key, names in threads.items():
        share = 100.0 * (thread_ticks(*key) - before_threads[key]) / TICKS / elapsed
        label = f"{names[0]}/{names[1]}"
        by_thread[label] = by_thread.get(label, 0.0) + share
    return sum(by_name.values()), by_name, by_thread


def describe(by_name):
    return ", ".join(f"{name} {share:.2f} %" for name, share in sorted(by_name.items()))


def bare_memory(build_dir, settle):
    from app_harness import DesktopSession
    with DesktopSession() as session:
        process = subprocess.Popen([os.path.join(build_dir, "bench", "bare_webview")],
                                   env=session.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(settle)
        memory = pss_kib(descendants(process.pid))
        idle_cpu, _, _ = cpu_percent(process.pid, settle)
        process.kill()
        process.wait()
        return memory, idle_cpu


# What the two desktops add to the same parts.
DESKTOPS = {
    # The benchmark's own road: no badge, the accessibility client that drives the page stays
    # connected, the pointer rests on the record button, and the recording starts once the
    # idle figures are taken (some 5 s and twice --seconds after logging in).
    "harness": "no badge, driver connected, pointer on the button, recording after the idle figures",
    # As a clinician's session has it: the badge online (the stand-in's default), the page
    # driven by a client that is gone before the measurement, the pointer off the window, and
    # the recording started right after logging in.
    "plain": "badge online, driver gone, pointer off the window, recording right after login",
}


def measure_app(build_dir, binary, seconds, desktop, animations):
    """Figures of one road in `binary`, measured in a process of its own: the accessibility
    library binds to the first session's bus when imported, so each road needs a fresh one."""
    output = subprocess.run([sys.executable, os.path.abspath(__file__), build_dir, "--road-of",
                             binary, "--seconds", str(seconds), "--desktop", desktop,
                             "--animations", animations],
                            check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(output.splitlines()[-1])


def recording_figures(pid, seconds):
    """CPU from the 3rd second of the recording on, and memory at the end of it."""
    time.sleep(3)
    recording_cpu, recording_by_name, recording_by_thread = cpu_percent(pid, seconds)
    return {"recording_cpu": recording_cpu, "recording_by_name": recording_by_name,
            "recording_by_thread": recording_by_thread,
            "recording_kib": pss_kib(descendants(pid))}


def measure_road(binary, seconds, desktop, animations):
    from desktop_session import Animations
    animations = Animations(animations)
    if desktop == "plain":
        return measure_plain_road(binary, seconds, animations)
    return measure_harness_road(binary, seconds, animations)


def measure_harness_road(binary, seconds, animations):
    """The benchmark's road in `binary`: login view, idle recorder view, a recording."""
    os.environ["RECORDER_APP"] = binary
    from road import Road
    road = Road(badge="none", animations=animations)
    try:
        pid = road.app.process.pid
        road.person.find("push button", name="登录")
        time.sleep(5)
        login_kib = pss_kib(descendants(pid))
        road.log_in()
        road.record_button()
        time.sleep(5)
        idle_cpu, idle_by_name, _ = cpu_percent(pid, seconds)
        switches_before, start = voluntary_switches(pid), time.monotonic()
        time.sleep(seconds)
        wakeups = (voluntary_switches(pid) - switches_before) / (time.monotonic() - start)
        road.press_record_button()
        road.wait_for_recording()
        recording = recording_figures(pid, seconds)
        road.press_record_button()
        road.person.wait_to_see("已保存", timeout=90)
    finally:
        road.close()
    return {"login_kib": login_kib, **recording,
            "idle_cpu": idle_cpu, "idle_by_name": idle_by_name, "wakeups": wakeups}


# The plain desktop's driver: logs in, starts a recording, waits for its clock and leaves,
# taking its accessibility connection with it.
PLAIN_DRIVER = r"""
import os
from clinic import CAPTCHA_CODE, PASSWORD, PHONE
from person import Person
person = Person(dict(os.environ))
person.click(person.find("push button", contains="服务器设置"))
person.click(person.find("radio button", contains="开发测试地址"))
person.find("image", name="验证码")
person.type_into(person.find("entry", name="手机号"), PHONE)
person.type_into(person.find("password text", name="密码"), PASSWORD)
person.type_into(person.find("entry", name="请输入图中验证码"), CAPTCHA_CODE)
person.click(person.find("push button", name="登录"))
# The online badge is offered first; the recording measured is the microphone's.
person.click(person.find("push button", contains="麦克风"))
person.click(person.find("push button", name="录音"))
person.find("push button", contains="00:0")
"""


def measure_plain_road(binary, seconds, animations):
    """A recording on the plain desktop; its driver is gone before the clock starts."""
    from app_harness import DesktopSession, RecorderApp, Sound, TrayWatcher
    from clinic import StandinClinic
    os.environ["RECORDER_APP"] = binary
    with DesktopSession(sound=Sound.SINE, atspi=True, animations=animations) as session:
        StandinClinic(session, os.path.join(session.root, "clinic"), badge="online")
        tray = TrayWatcher(session)
        app = RecorderApp(session)
        try:
            app.wait_for_window()
            tray.wait_for_item()
            subprocess.run(["/usr/bin/python3", "-c", PLAIN_DRIVER], check=True, timeout=120,
                           env=desktop_harness.python_env(session.env))
            subprocess.run(["xdotool", "mousemove", "1200", "760"], env=session.env, check=True)
            return recording_figures(app.process.pid, seconds)
        finally:
            app.stop()


def spread(runs):
    """Min, median and max of the runs' recording CPU."""
    shares = sorted(figures["recording_cpu"] for figures in runs)
    return shares[0], statistics.median(shares), shares[-1]


def report(name, runs, bare_kib, bare_cpu):
    """This app's figures on each desktop: the run with the median recording CPU, and the
    spread of all its runs. The login and idle figures are the harness desktop's, with
    animations on where it was measured so."""
    print(f"[{name}]")
    harness = runs.get(("harness", "on")) or runs.get(("harness", "off"))
    if harness:
        figures = median_figures(harness)
        print(f"PSS, login view: app {figures['login_kib'] / 1024:.1f} MiB, "
              f"bare {bare_kib / 1024:.1f} MiB, ratio {figures['login_kib'] / bare_kib:.2f}")
    for (desktop, animations), desktop_runs in runs.items():
        figures = median_figures(desktop_runs)
        low, middle, high = spread(desktop_runs)
        each = ", ".join(f"{run['recording_cpu']:.2f}" for run in desktop_runs)
        print(f"{desktop} desktop, animations {animations} ({DESKTOPS[desktop]}):")
        print(f"  CPU of all app processes while recording, {len(desktop_runs)} run(s): "
              f"min {low:.2f} %, median {middle:.2f} %, max {high:.2f} % of one core; runs {each}")
        print(f"  the median run by process: {describe(figures['recording_by_name'])}")
        busiest = sorted(figures["recording_by_thread"].items(), key=lambda item: -item[1])[:8]
        print("  the median run by thread: " + ", ".join(
            f"{thread} {share:.2f} %" for thread, share in busiest if share >= 0.05))
        print(f"  PSS while recording: app {figures['recording_kib'] / 1024:.1f} MiB, "
              f"ratio to bare {figures['recording_kib'] / bare_kib:.2f}")
    if harness:
        figures = median_figures(harness)
        print(f"CPU of all app processes at idle (recorder view): {figures['idle_cpu']:.2f} % of "
              f"one core ({describe(figures['idle_by_name'])}; bare window idle: {bare_cpu:.2f} %)")
        print(f"wake-ups of the app's own process at idle: {figures['wakeups']:.1f} per second")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--beside", action="append", default=[], metavar="NAME=BINARY",
                        help="also measure another build of the app in the same run, such as "
                             "the one before a change; may be given more than once")
    parser.add_argument("--rounds", type=int, default=3,
                        help="measure every app on every desktop this many times, taking "
                             "turns, so a load that drifts during the run weighs on all of "
                             "them alike")
    parser.add_argument("--desktop", action="append", choices=sorted(DESKTOPS),
                        help="measure on this desktop only; may be given more than once "
                             "(default: both)")
    parser.add_argument("--animations", action="append", choices=["on", "off"],
                        help="measure with GTK's animations on or off in the desktop's "
                             "settings; may be given twice (default: both)")
    parser.add_argument("--road-of", metavar="BINARY", help=argparse.SUPPRESS)
    args = parser.parse_args()
    desktops = args.desktop or list(DESKTOPS)
    animations = args.animations or ["on", "off"]
    if args.road_of:
        print(json.dumps(measure_road(args.road_of, args.seconds, desktops[0], animations[0])))
        return
    apps = [("this build", os.path.join(args.build_dir, "src", "app", "tessam-recorder"))]
    apps.extend(beside_builds(parser, args.beside))

    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores",
          flush=True)
    bare_kib, bare_cpu = bare_memory(args.build_dir, 8)
    roads = [(desktop, setting) for desktop in desktops for setting in animations]
    runs = {name: {road: [] for road in roads} for name, _ in apps}
    for _ in range(args.rounds):
        for desktop, setting in roads:
            for name, binary in apps:
                runs[name][(desktop, setting)].append(
                    measure_app(args.build_dir, binary, args.seconds, desktop, setting))
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")

    for name, _ in apps:
        report(name, runs[name], bare_kib, bare_cpu)
    if len(apps) > 1:
        for desktop, setting in roads:
            print(f"CPU while recording on the {desktop} desktop, animations {setting}, median "
                  "side by side: " + ", ".join(
                      f"{name} {spread(runs[name][(desktop, setting)])[1]:.2f} %"
                      for name, _ in apps))


def median_figures(runs):
    """The run whose recording CPU is the median, so its figures by process stay together."""
    ordered = sorted(runs, key=lambda figures: figures["recording_cpu"])
    return ordered[(len(ordered) - 1) // 2]


if __name__ == "__main__":
    main()
