#!/usr/bin/env python3
"""A private desktop for one test: display, window manager, session bus, accessibility bus,
sound server and, when asked, an XSETTINGS daemon, each started fresh and torn down
afterwards.

As a command:  desktop_session.py [--sine | --no-source] [--atspi] [--no-animations]
               [--xsettings] [--keyring] -- COMMAND...
As a library:  with DesktopSession(sound=Sound.SINE) as session: session.env ...

Each session has its own home and data folder (XDG_DATA_HOME, session.data_home), so a test
can look at what a program kept there.
"""

import argparse
import enum
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


class Sound(enum.Enum):
    NONE = "none"  # no sound server at all
    NO_SOURCE = "no-source"  # a server with a null sink and no capture device
    SINE = "sine"  # a 440 Hz, 48 kHz sine source as the default capture device


class SecretService(enum.Enum):
    # None on the bus, and none that the bus could start on demand: a bare window manager.
    NONE = "none"
    # The desktop's keyring (gnome-keyring) running on the session's bus, its login keyring
    # unlocked with KEYRING_PASSWORD, as after a desktop login.
    UNLOCKED_KEYRING = "unlocked-keyring"


KEYRING_PASSWORD = "session-keyring-password"
# Service files whose programs answer for a Secret Service; the session's bus starts none of
# them by itself, so that a test decides whether the session has one.
_SECRET_SERVICE_NAMES = ("org.freedesktop.secrets", "org.gnome.keyring",
                         "org.freedesktop.impl.portal.Secret")
_SYSTEM_SERVICE_DIRS = ("/usr/local/share/dbus-1/services", "/usr/share/dbus-1/services")

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _service_name(path):
    try:
        with open(path, errors="replace") as file:
            match = re.search(r"^Name=(\S+)", file.read(), re.MULTILINE)
    except OSError:
        return None
    return match and match.group(1)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise TimeoutError(f"timed out waiting for {what}")


class Display(enum.Enum):
    XVFB = "xvfb"  # an X server of its own, with openbox unless told otherwise
    # A Wayland session: weston with its X server for X11 clients, XWayland. The headless
    # backend has no input devices; the nested one runs in a window on a private Xvfb,
    # whose pointer and keyboard become the session's seat.
    WESTON_HEADLESS = "weston-headless"
    WESTON_NESTED = "weston-nested"


class Animations(enum.Enum):
    ON = "on"  # GTK's default
    # What a desktop that turns animations off writes into GTK's settings ("Reduce Animation",
    # software-drawn virtual desktops): gtk-enable-animations=0 in gtk-3.0/settings.ini.
    OFF = "off"


class SettingsSource(enum.Enum):
    """Where GTK programs of the session take the desktop's settings from."""
    FILE = "file"  # gtk-3.0/settings.ini, read once when a program starts
    # An XSETTINGS daemon, as a desktop's settings daemon runs: GTK on X11 takes up a change
    # while it runs (set_animations()).
    XSETTINGS = "xsettings"


class DesktopSession:
    def __init__(self, sound=Sound.NONE, atspi=False, window_manager=True, sine_frequency=440,
                 display=Display.XVFB, animations=Animations.ON, settings=SettingsSource.FILE,
                 secret_service=SecretService.NONE):
        if settings == SettingsSource.XSETTINGS and display != Display.XVFB:
            raise ValueError("GTK reads XSETTINGS only on X11: use an Xvfb display")
        self.display = display
        self.animations = animations
        self.settings = settings
        self.xsettings = None
        self.secret_service = secret_service
        self.sound = sound
        self.atspi = atspi
        self.window_manager = window_manager
        self.sine_frequency = sine_frequency
        self.processes = []
        self.sound_server = None
        self.env = None
        self.root = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _spawn(self, argv, stdin=subprocess.DEVNULL, **kwargs):
        process = subprocess.Popen(argv, env=self.env, stdin=stdin,
                                   start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def _run_ok(self, argv):
        # A probe of a server that is still starting can hang (wmctrl was seen to): give up on
        # it and let the caller ask again.
        try:
            return subprocess.run(argv, env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="recorder-session-")
        runtime = os.path.join(self.root, "runtime")
        home = os.path.join(self.root, "home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "PULSE_", "XDG_", "WAYLAND_", "AT_SPI"))}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   NO_AT_BRIDGE="0" if self.atspi else "1",
                   GDK_BACKEND="x11", LANG=env.get("LANG", "C.UTF-8"))
        env.pop("DISPLAY", None)
        self.env = env
        if self.animations == Animations.OFF and self.settings == SettingsSource.FILE:
            self._write_gtk_settings({"gtk-enable-animations": "0"})

        if self.display == Display.WESTON_HEADLESS:
            self._start_weston("headless-backend.so")
        elif self.display == Display.WESTON_NESTED:
            self._start_xvfb()
            self._start_weston("x11-backend.so")
        else:
            self._start_xvfb()
        if self.settings == SettingsSource.XSETTINGS:
            self._start_xsettings()

        self._start_session_bus()
        if self.secret_service == SecretService.UNLOCKED_KEYRING:
            self._start_keyring()

        if self.window_manager and self.display == Display.XVFB:
            self._start_window_manager()

        if self.atspi:
            self._spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        if self.sound != Sound.NONE:
            self.start_sound_server()
        return self

    def _write_gtk_settings(self, settings):
        """GTK 3 reads the user's settings.ini under XDG_CONFIG_HOME when a program starts."""
        directory = os.path.join(self.env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "settings.ini"), "w", encoding="utf-8") as file:
            file.write("[Settings]\n")
            file.writelines(f"{name}={value}\n" for name, value in settings.items())

    def _xsettings_log(self):
        with open(os.path.join(self.root, "xsettingsd.log"), errors="replace") as log:
            return log.read()

    def _write_xsettings(self):
        with open(os.path.join(self.root, "xsettingsd.conf"), "w", encoding="utf-8") as file:
            file.write(f"Gtk/EnableAnimations {int(self.animations == Animations.ON)}\n")

    def _start_xsettings(self):
        self._write_xsettings()
        with open(os.path.join(self.root, "xsettingsd.log"), "ab") as log:
            self.xsettings = self._spawn(
                ["xsettingsd", "-c", os.path.join(self.root, "xsettingsd.conf")],
                stdout=log, stderr=log)
        wait_until(lambda: "Took ownership of selection" in self._xsettings_log(), 20,
                   "the XSETTINGS daemon")

    def set_animations(self, animations):
        """Turns GTK's animations on or off for every GTK program of the session, as a
        desktop's settings daemon does; they take it up while they run. Returns once the
        daemon has the new setting."""
        if self.xsettings is None:
            raise RuntimeError("the session has no XSETTINGS daemon")
        self.animations = animations
        self._write_xsettings()
        loaded = self._xsettings_log().count("Loaded")
        self._signal(self.xsettings, signal.SIGHUP)
        wait_until(lambda: self._xsettings_log().count("Loaded") > loaded, 10,
                   "the XSETTINGS daemon to load its new settings")

    @property
    def data_home(self):
        return self.env["XDG_DATA_HOME"]

    def _start_session_bus(self):
        """A session bus that starts the desktop's usual services on demand, but no Secret
        Service: with gnome-keyring installed, the standard bus would start one the first time
        a program asks, and it would put up a password prompt to create a keyring."""
        services = os.path.join(self.root, "dbus-services")
        os.makedirs(services)
        for directory in _SYSTEM_SERVICE_DIRS:
            for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else ():
                source = os.path.join(directory, name)
                target = os.path.join(services, name)
                if (name.endswith(".service") and not os.path.exists(target)
                        and not (_service_name(source) or "").startswith(_SECRET_SERVICE_NAMES)):
                    os.symlink(source, target)
        bus_path = os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
        config = os.path.join(self.root, "session-bus.conf")
        with open(config, "w") as file:
            file.write(_BUS_CONFIG.format(socket=bus_path, services=services))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus_path}"
        self._spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(bus_path), 20, "the session bus")

    def _start_keyring(self):
        """gnome-keyring's Secret Service on the session's bus, its login keyring made and
        unlocked with KEYRING_PASSWORD (read from standard input, as a desktop login hands it
        over)."""
        keyring = self._spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        keyring.stdin.write(KEYRING_PASSWORD.encode())
        keyring.stdin.close()

        def answers():
            if keyring.poll() is not None:
                raise RuntimeError(f"gnome-keyring-daemon exited with {keyring.returncode}")
            return self._run_ok(["gdbus", "call", "--session", "--dest",
                                 "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets/aliases/default", "--method",
                                 "org.freedesktop.DBus.Properties.Get",
                                 "org.freedesktop.Secret.Collection", "Locked"])
        wait_until(answers, 20, "the Secret Service")

    def secret_tool(self, *argv):
        """secret-tool on the session's bus; its standard output, or None when it fails."""
        result = subprocess.run(["secret-tool", *argv], env=self.env, capture_output=True,
                                timeout=10)
        return result.stdout if result.returncode == 0 else None

    def start_sound_server(self):
        """Starts the session's sound server, with the sine source as the default source when
        the session has one; also after kill_sound_server()."""
        modules = ["--load=module-native-protocol-unix",
                   "--load=module-null-sink sink_name=nul"]
        if self.sound == Sound.SINE:
            modules.append("--load=module-sine-source source_name=sine rate=48000 "
                           f"frequency={self.sine_frequency}")
        self.sound_server = self._spawn(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                                         "-n", "--disallow-exit", *modules],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self._run_ok(["pactl", "info"]), 20, "the sound server")
        if self.sound == Sound.SINE:
            subprocess.run(["pactl", "set-default-source", "sine"], env=self.env, check=True)

    def kill_sound_server(self):
        """Kills the sound server as a crash would, and waits until it is gone."""
        server = self.sound_server
        self._signal(server, signal.SIGKILL)
        server.wait(timeout=10)
        self.processes.remove(server)
        self.sound_server = None

    def _start_xvfb(self, attempts=5):
        # Xvfb picks a free display number itself and reports it on a pipe. Two servers that
        # start at the same moment can race for one display's lock file, and the loser exits:
        # it is started again.
        for _ in range(attempts):
            read_fd, write_fd = os.pipe()
            server = self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                  "1280x800x24", "-nolisten", "tcp"],
                                 pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            os.close(write_fd)
            with os.fdopen(read_fd) as pipe:
                number = pipe.readline().strip()
            if number:
                self.env["DISPLAY"] = f":{number}"
                wait_until(lambda: self._run_ok(["xdpyinfo"]), 20, "the display")
                return
            server.wait(timeout=10)
            self.processes.remove(server)
        raise RuntimeError("Xvfb did not start")

    def _start_weston(self, backend):
        """GTK is left to choose its backend itself. weston's log (weston.log) records what
        X11 clients ask of its window manager."""
        env = self.env
        del env["GDK_BACKEND"]
        env["WAYLAND_DISPLAY"] = "recorder-wayland"
        log_path = os.path.join(self.root, "weston.log")
        self._spawn(["weston", f"--backend={backend}", "--xwayland",
                     f"--socket={env['WAYLAND_DISPLAY']}", f"--log={log_path}",
                     "--logger-scopes=log,xwm-wm-x11", "--width=1280", "--height=800"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def x_display():
            try:
                with open(log_path, errors="replace") as log:
                    match = re.search(r"xserver listening on display (:\d+)", log.read())
            except FileNotFoundError:
                return None
            return match and match.group(1)
        wait_until(lambda: x_display() is not None, 20, "weston's X server")
        env["DISPLAY"] = x_display()
        wait_until(lambda: self._run_ok(["xdpyinfo"]), 20, "the display")

    def _start_window_manager(self):
        log_path = os.path.join(self.root, "openbox.log")
        for _ in range(3):
            with open(log_path, "ab") as log:
                manager = self._spawn(["openbox", "--sm-disable"], stdout=log, stderr=log)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and manager.poll() is None:
                if self._run_ok(["wmctrl", "-m"]):
                    return
                time.sleep(0.05)
            if manager.poll() is None:
                break
        with open(log_path, errors="replace") as log:
            raise TimeoutError(f"the window manager did not start: {log.read()[-2000:]}")

    @staticmethod
    def _signal(process, number):
        # Processes the session spawned lead their own group; others added to it do not.
        try:
            os.killpg(process.pid, number)
        except (ProcessLookupError, PermissionError):
            try:
                process.send_signal(number)
            except ProcessLookupError:
                pass

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                self._signal(process, signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._signal(process, signal.SIGKILL)
                process.wait()
        self.processes.clear()
        self.xsettings = None
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--sine", action="store_true", help="a sine source as default capture")
    group.add_argument("--no-source", action="store_true", help="a sound server, no capture")
    parser.add_argument("--atspi", action="store_true", help="start the accessibility bus")
    parser.add_argument("--no-animations", action="store_true",
                        help="turn GTK's animations off, as a desktop's setting does")
    parser.add_argument("--xsettings", action="store_true",
                        help="serve GTK's settings from an XSETTINGS daemon, changeable while "
                             "programs run (its config in the session's root)")
    parser.add_argument("--keyring", action="store_true",
                        help="an unlocked gnome-keyring as the session's Secret Service")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    sound = Sound.SINE if args.sine else Sound.NO_SOURCE if args.no_source else Sound.NONE
    animations = Animations.OFF if args.no_animations else Animations.ON
    settings = SettingsSource.XSETTINGS if args.xsettings else SettingsSource.FILE
    secret_service = SecretService.UNLOCKED_KEYRING if args.keyring else SecretService.NONE
    with DesktopSession(sound=sound, atspi=args.atspi, animations=animations,
                        settings=settings, secret_service=secret_service) as session:
        return subprocess.run(command, env=session.env).returncode


if __name__ == "__main__":
    sys.exit(main())
