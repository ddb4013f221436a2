"""Shared steps of the end-to-end roads: a desktop with a sine microphone, the stand-in
clinic, the tray watcher and the app, and the steps a clinician takes in the page."""

import os
import tempfile
import time

import numpy

from app_harness import (Animations, Display, DesktopSession, RecorderApp, SecretService,
                         SettingsSource, Sound, TrayWatcher, wait_until)
from clinic import CAPTCHA_CODE, PASSWORD, PHONE, StandinClinic

# What the page says when a stop keeps the recording on this machine, and what its pill adds
# once the live upload has given up while the recording goes on.
KEPT = "已保存在本机，联网后自动上传"
KEPT_HINT = "录音保存在本机"
END_MESSAGE = ('{"duration_seconds":%d,"file_name":"realtime-consultation.pcm",'
               '"mime_type":"audio/pcm","type":"end"}')


def artifacts_dir():
    path = os.environ.get("RECORDER_ARTIFACTS_DIR") or tempfile.gettempdir()
    os.makedirs(path, exist_ok=True)
    return path


class Road:
    """Everything one road needs; close() tears it all down."""

    def __init__(self, sound=Sound.SINE, badge="none", clinic_flags=(), display=Display.XVFB,
                 clinic_port=18080, app_env=None, animations=Animations.ON,
                 settings=SettingsSource.FILE, secret_service=SecretService.NONE,
                 sine_frequency=440, before_app=None):
        """`before_app(session)` runs once the desktop is up and before the app starts."""
        self.session = DesktopSession(sound=sound, atspi=True, display=display,
                                      animations=animations, settings=settings,
                                      secret_service=secret_service,
                                      sine_frequency=sine_frequency)
        self.session.__enter__()
        self.app_env = app_env
        try:
            # The accessibility library reads the session's bus address on import.
            os.environ.clear()
            os.environ.update(self.session.env)
            from person import Person
            self.record_dir = os.path.join(self.session.root, "clinic")
            self.clinic = StandinClinic(self.session, self.record_dir, badge=badge,
                                        port=clinic_port, flags=clinic_flags)
            self.tray = TrayWatcher(self.session)
            if before_app:
                before_app(self.session)
            self.app = None
            self.start_app()
            self.person = Person(self.session.env)
        except BaseException:
            self.close()
            raise

    def close(self):
        if getattr(self, "app", None):
            self.app.stop()
        self.session.close()

    # The app's own process.

    def start_app(self):
        """Starts the app (again, once the one before has ended) in the same desktop and data
        folder, and waits for its window and tray item."""
        assert self.app is None or self.app.process.poll() is not None, "the app still runs"
        if self.app:
            self.app.stop()
        self.app = RecorderApp(self.session, self.app_env)
        self.window = self.app.wait_for_window()
        self.tray_item = self.tray.wait_for_item()
        self._record_point = None

    def kill_app(self):
        """Ends the app at once, as a crash or a power cut would: nothing of it runs after."""
        self.app.process.kill()
        self.app.wait_exit(timeout=10)
        self.app.stop()

    # What the app keeps on this machine.

    @property
    def app_data(self):
        return os.path.join(self.session.data_home, "com.tessam.recorder")

    @property
    def recordings_folder(self):
        return os.path.join(self.app_data, "recordings")

    def kept_files(self):
        """The names in the recordings folder ([] while it does not exist)."""
        try:
            return sorted(os.listdir(self.recordings_folder))
        except FileNotFoundError:
            return []

    def stop_and_upload_later(self, timeout=90):
        """Stops a recording whose live upload has ended: the stop keeps it, and it is
        uploaded later as a new session to a service that confirms it. Back to idle after."""
        saved = len(self.clinic.saved_sessions())
        self.clinic.control("realtime", {"behaviour": "normal"})
        self.press_record_button()
        self.person.wait_to_see(KEPT, timeout=15)
        wait_until(lambda: len(self.clinic.saved_sessions()) > saved, timeout,
                   "the kept recording uploaded")
        self.wait_until_nothing_kept()
        self.press_record_button()
        self.wait_for_idle()

    def wait_until_nothing_kept(self, timeout=90):
        """Waits until the app keeps no recording: the service confirmed each."""
        wait_until(lambda: self.kept_files() == [], timeout, "an empty recordings folder")

    # Steps in the login view.

    def log_in(self, server="开发测试地址"):
        person = self.person
        person.click(person.find("push button", contains="服务器设置"))
        person.click(person.find("radio button", contains=server))
        person.find("image", name="验证码")
        person.type_into(person.find("entry", name="手机号"), PHONE)
        person.type_into(person.find("password text", name="密码"), PASSWORD)
        person.type_into(person.find("entry", name="请输入图中验证码"), CAPTCHA_CODE)
        person.click(person.find("push button", name="登录"))
        self.app.wait_for_size(self.window, 180, 290)

    # Steps in the recorder view.

    def record_button(self):
        """Where the round button is; it stays there whatever it shows."""
        if getattr(self, "_record_point", None) is None:
            self._record_point = self.person.centre(self.wait_for_idle())
        return self._record_point

    def press_record_button(self):
        self.person.click_at(*self.record_button())

    def wait_for_recording(self, timeout=30):
        """The button shows the elapsed time once the recording runs."""
        return self.person.find("push button", contains="00:0", timeout=timeout)

    def wait_for_idle(self, timeout=30):
        return self.person.find("push button", name="录音", timeout=timeout)

    def microphone_recording(self, seconds):
        """Presses record, lets it run `seconds` by the page's clock, presses again."""
        self.press_record_button()
        # The page's clock starts once the microphone runs, shortly before the elapsed time is
        # seen. The second press is aimed a quarter second short of `seconds` after that: its
        # own way to the page and the lateness of the sighting then have three quarters of a
        # second before the duration rounds up, and none of it can round down.
        self.wait_for_recording()
        seen = time.monotonic()
        time.sleep(max(0.0, seen + seconds - 0.25 - time.monotonic()))
        self.press_record_button()

    def screenshot(self, name):
        path = os.path.join(artifacts_dir(), name)
        return self.app.screenshot(path, self.window)

    def save_dialog_answer(self, path, timeout=20):
        """Answers the desktop's save dialog, once it shows, with `path`: types it into the
        name field (a whole path is taken there) and presses Enter, as a person would."""
        found = []

        def dialog():
            found[:] = [window for window in self.app.x(
                "xdotool", "search", "--onlyvisible", "--pid", str(self.app.process.pid),
                check=False).split() if window != self.window]
            return bool(found)
        wait_until(dialog, timeout, "the save dialog")
        self.app.screenshot(os.path.join(artifacts_dir(), "save_dialog.png"), found[0])
        # Real key presses on the focused dialog: GTK ignores keys sent to a window.
        self.person.xdotool("windowactivate", "--sync", found[0])
        self.person.xdotool("key", "ctrl+a")
        self.person.xdotool("type", "--delay", "20", path)
        self.person.xdotool("key", "Return")

    # What arrived at the clinic.

    def wait_for_closed_sessions(self, count, timeout=90):
        wait_until(lambda: len(self.clinic.closed_sessions()) >= count, timeout,
                   f"{count} closed realtime session(s)")
        return self.clinic.closed_sessions()

    def wait_for_end_message(self, timeout=30):
        """Waits until the latest session's end message is on the clinic's record: the stop
        press has reached the upload session, which now waits for the confirmation."""
        def arrived():
            opened = [entry for entry in self.clinic.sessions() if entry.get("event") == "open"]
            return bool(opened) and any(
                kind == "text" and '"type":"end"' in text
                for kind, text in session_messages(self.clinic, opened[-1]["encounter"]))
        wait_until(arrived, timeout, "the app's end message at the clinic")

    def requests_to(self, method, path):
        return [entry for entry in self.clinic.requests()
                if entry.get("method") == method and entry.get("path") == path]


def recorder_road(test, log_in=True, **road_options):
    """Where most roads start: the app on a private desktop beside the stand-in clinic, logged
    in, its recorder view idle with the record button found. Torn down after `test`."""
    road = Road(**road_options)
    test.addCleanup(road.close)
    if log_in:
        road.log_in()
        road.record_button()
    return road


def dominant_frequency(pcm, rate=16000):
    samples = numpy.frombuffer(pcm, dtype="<i2").astype(numpy.float64)
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
    spectrum[0] = 0
    return numpy.fft.rfftfreq(len(samples), 1 / rate)[int(numpy.argmax(spectrum))]


# A recording's audio against its duration in whole seconds: PulseAudio's sine source renders
# two-second blocks, so the audio can fall a block behind the clock at a stop or run a block
# ahead of it, and everything from the press on is kept.
AUDIO_BEHIND_SECONDS = 2.1
AUDIO_AHEAD_SECONDS = 3.1


def audio_fits_duration(audio_seconds, duration):
    return duration - AUDIO_BEHIND_SECONDS <= audio_seconds <= duration + AUDIO_AHEAD_SECONDS


def phase_breaks(pcm, frequency, rate=16000, window=800, tolerance_degrees=25):
    """Where a pure tone of `frequency` jumps in phase or fades, in seconds from the start: a
    dropped, repeated or zeroed stretch of audio shows as one. Each `window` of samples is
    compared with the one before. Stretches of whole seconds do not show (an integer
    frequency repeats every second at 16 kHz): the audio's length tells those."""
    samples = numpy.frombuffer(pcm, dtype="<i2").astype(numpy.float64)
    count = len(samples) // window
    if count < 2:
        return []
    times = numpy.arange(count * window)
    carrier = numpy.exp(-2j * numpy.pi * frequency * times / rate)
    windows = (samples[:count * window] * carrier).reshape(count, window).mean(axis=1)
    steps = numpy.degrees(numpy.abs(numpy.angle(windows[1:] / windows[:-1])))
    magnitude = numpy.abs(windows)
    faded = magnitude < 0.5 * numpy.median(magnitude)
    broken = (steps > tolerance_degrees) | faded[1:] | faded[:-1]
    return [round((index + 1) * window / rate, 3) for index in numpy.nonzero(broken)[0]]


def session_messages(clinic, encounter):
    return [(entry["kind"], entry.get("text", entry.get("bytes", entry.get("code"))))
            for entry in clinic.messages(encounter)]
