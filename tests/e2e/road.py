"""Shared steps of the end-to-end roads: a desktop with a sine microphone, the stand-in
clinic, the tray watcher and the app, and the steps a clinician takes in the page."""

import os
import tempfile
import time

import numpy

from app_harness import (Animations, Display, DesktopSession, RecorderApp, SettingsSource, Sound,
                         TrayWatcher, wait_until)
from clinic import CAPTCHA_CODE, PASSWORD, PHONE, StandinClinic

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
                 settings=SettingsSource.FILE):
        self.session = DesktopSession(sound=sound, atspi=True, display=display,
                                      animations=animations, settings=settings)
        self.session.__enter__()
        try:
            # The accessibility library reads the session's bus address on import.
            os.environ.clear()
            os.environ.update(self.session.env)
            from person import Person
            self.record_dir = os.path.join(self.session.root, "clinic")
            self.clinic = StandinClinic(self.session, self.record_dir, badge=badge,
                                        port=clinic_port, flags=clinic_flags)
            self.tray = TrayWatcher(self.session)
            self.app = RecorderApp(self.session, app_env)
            self.window = self.app.wait_for_window()
            self.tray_item = self.tray.wait_for_item()
            self.person = Person(self.session.env)
        except BaseException:
            self.close()
            raise

    def close(self):
        if getattr(self, "app", None):
            self.app.stop()
        self.session.close()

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


def dominant_frequency(pcm, rate=16000):
    samples = numpy.frombuffer(pcm, dtype="<i2").astype(numpy.float64)
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
    spectrum[0] = 0
    return numpy.fft.rfftfreq(len(samples), 1 / rate)[int(numpy.argmax(spectrum))]


def session_messages(clinic, encounter):
    return [(entry["kind"], entry.get("text", entry.get("bytes", entry.get("code"))))
            for entry in clinic.messages(encounter)]
