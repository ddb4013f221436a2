#!/usr/bin/env python3
"""Nothing captured is lost: every recording is kept on this machine until the service
confirms it, and a recording whose live upload could not finish is uploaded later as a new
session. Each case runs the real app in namespaces of its own (ctest runs them side by side):

  crash         the app killed 8 s into a recording and started again uploads it by itself.
  outage        a 200 s outage mid-recording: the recording goes on past the 3-minute rule,
                the stop keeps it, and once the path is back the whole of it is uploaded.
  press_offline a press with the path cut records at once; uploaded once the path is back.
  refusal       a service that refuses the later upload: the list shows the reason, "导出"
                writes the audio as a WAV file, "删除" and "立即上传" act on it; the folder's
                modes, no audio in the clear, the key in the desktop's Secret Service.
  full_disk     the recordings folder on a full disk: the recording and its live upload go
                on with the hint, and the stop saves it.
"""

from namespaces import (cut_network, loopback_up, private_mounts, restore_network,
                        run_in_private_namespaces, small_disk)

run_in_private_namespaces(mounts=True)

import base64
import os
import stat
import sys
import time
import unittest
import wave

from app_harness import SecretService, wait_until
from road import (AUDIO_AHEAD_SECONDS, KEPT, artifacts_dir, audio_fits_duration, phase_breaks,
                  recorder_road)

BYTES_PER_SECOND = 16000 * 2
# Not a multiple of 10 Hz: a lost or repeated chunk of 10, 20 or 100 ms shifts its phase.
TONE = 443
# The pill once the live upload has given up on a dead path: the outage's own text, or the
# time-out's text where the session ended with one.
GAVE_UP = ("网络中断，录音保存在本机", "IO error: Connection timed out (os error 110)，录音保存在本机")
STALLED = "网络中断，录音暂存中"
DISK_FULL = "本机暂存失败：磁盘空间不足"


class KeptRecordingsTest(unittest.TestCase):
    def road(self, **options):
        loopback_up()
        self.road = recorder_road(self, sine_frequency=TONE, **options)
        self.person, self.clinic = self.road.person, self.road.clinic
        return self.road

    def shot(self, name):
        self.road.screenshot(f"kept_{name}.png")

    # What the service and the folder hold.

    def wait_for_saved(self, count, timeout):
        wait_until(lambda: len(self.clinic.saved_sessions()) >= count, timeout,
                   f"{count} confirmed session(s) at the service")
        return self.clinic.saved_sessions()[count - 1]

    def check_whole(self, session, seconds):
        """The session holds `seconds` of the recording, whole: its end message says so, its
        audio is as long and the tone runs through it without a break."""
        pcm = self.clinic.session_pcm(session["session"])
        duration = self.clinic.end_duration(session["session"])
        audio_seconds = len(pcm) / BYTES_PER_SECOND
        print(f"session {session['session']}: {audio_seconds:.2f} s of audio, end says "
              f"{duration} s, recorded about {seconds:.1f} s", file=sys.stderr)
        self.assertIsNotNone(duration, "no end message")
        # A duration the app computed from the audio (no stop) may run ahead with it.
        self.assertTrue(seconds - 1.5 <= duration <= seconds + AUDIO_AHEAD_SECONDS,
                        (duration, seconds))
        self.assertTrue(audio_fits_duration(audio_seconds, duration), (audio_seconds, duration))
        self.assertEqual(phase_breaks(pcm, TONE), [])
        return pcm

    def check_same_audio(self, name, expected, actual):
        """`actual` is `expected`, byte for byte; both are kept as evidence otherwise."""
        if actual != expected:
            keep_evidence(f"{name}_expected.pcm", expected)
            keep_evidence(f"{name}_actual.pcm", actual)
            self.fail(f"{name}: {len(actual)} bytes where {len(expected)} were expected, not "
                      "the same (both kept in the artifacts)")

    def check_begins_with_live(self, session, live_session):
        """What the live upload delivered before it failed is where the later upload began:
        the live upload, too, streams the recording from its first second."""
        live = self.clinic.session_pcm(live_session)
        self.assertGreater(len(live), BYTES_PER_SECOND, "the live upload delivered nothing")
        later = self.clinic.session_pcm(session["session"])
        self.check_same_audio("live_upload", later[:len(live)], live)

    def wait_until_folder_empty(self, timeout=30):
        wait_until(lambda: self.road.kept_files() == [], timeout, "an empty recordings folder")

    def journals(self):
        names = self.road.kept_files()
        self.assertTrue(names and all(name.endswith(".journal") for name in names), names)
        return [os.path.join(self.road.recordings_folder, name) for name in names]

    def clock_reaches(self, text, timeout):
        self.person.find("push button", contains=text, timeout=timeout)

    # The cases.

    def test_crash(self):
        road, clinic = self.road(), self.clinic
        pressed_at = time.monotonic()
        road.press_record_button()
        road.wait_for_recording()
        self.clock_reaches("00:08", timeout=30)
        road.kill_app()
        killed_at = time.monotonic()
        self.assertEqual(len(self.journals()), 1)
        # No Secret Service on this desktop: the key is in a file of its own beside the
        # recordings folder, which only the owner reads.
        key_file = os.path.join(road.app_data, "journal.key")
        self.assertEqual(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        self.assertEqual(os.path.getsize(key_file), 32)
        self.assertEqual(stat.S_IMODE(os.stat(road.recordings_folder).st_mode), 0o700)
        live = clinic.opened_sessions()[-1]["session"]
        self.assertEqual(len(clinic.saved_sessions()), 0)

        road.start_app()
        started_at = time.monotonic()
        saved = self.wait_for_saved(1, timeout=90)
        uploaded_after = time.monotonic() - started_at
        self.shot("crash_uploaded")
        self.assertNotEqual(saved["session"], live)
        self.check_whole(saved, killed_at - pressed_at)
        self.wait_until_folder_empty()
        print(f"crash: uploaded {uploaded_after:.1f} s after the start "
              f"({time.monotonic() - killed_at:.1f} s after the kill)", file=sys.stderr)
        self.check_begins_with_live(saved, live)

    def test_outage(self):
        road, person, clinic = self.road(), self.person, self.clinic
        pressed_at = time.monotonic()
        road.press_record_button()
        road.wait_for_recording()
        self.clock_reaches("00:04", timeout=30)
        cut_network()
        cut_at = time.monotonic()
        live = clinic.opened_sessions()[-1]["session"]
        person.wait_to_see(STALLED, timeout=15)
        # Past the 3-minute rule the live upload gives up; the recording goes on.
        wait_until(lambda: any(person.sees(text) for text in GAVE_UP), 200,
                   "the pill saying the recording is kept on this machine")
        gave_up_after = time.monotonic() - cut_at
        self.assertFalse(person.sees(STALLED))
        self.shot("outage_gave_up")
        self.clock_reaches("03:0", timeout=30)
        self.assertEqual(len(self.journals()), 1)

        time.sleep(max(0.0, cut_at + 190 - time.monotonic()))
        road.press_record_button()
        stopped_at = time.monotonic()
        person.wait_to_see(KEPT, timeout=15)
        self.shot("outage_kept")
        recorded = stopped_at - pressed_at
        time.sleep(max(0.0, cut_at + 200 - time.monotonic()))
        restore_network()
        restored_at = time.monotonic()

        saved = self.wait_for_saved(1, timeout=180)
        uploaded_after = time.monotonic() - restored_at
        self.assertNotEqual(saved["session"], live)
        self.check_whole(saved, recorded)
        self.wait_until_folder_empty()
        person.wait_not_to_see("条录音待上传", timeout=15)
        self.shot("outage_uploaded")
        print(f"outage: gave up {gave_up_after:.1f} s into the outage, uploaded "
              f"{uploaded_after:.1f} s after the path returned", file=sys.stderr)
        self.check_begins_with_live(saved, live)

    def test_press_offline(self):
        road, person = self.road(), self.person
        cut_network()
        road.press_record_button()
        pressed_at = time.monotonic()
        # The microphone records from the press, whatever the service's answer will be.
        road.wait_for_recording(timeout=10)
        recording_after = time.monotonic() - pressed_at
        self.clock_reaches("00:06", timeout=15)
        self.shot("offline_recording")
        road.press_record_button()
        stopped_at = time.monotonic()
        person.wait_to_see(KEPT, timeout=40)
        self.shot("offline_kept")
        self.assertEqual(len(self.journals()), 1)
        self.assertEqual(self.clinic.opened_sessions(), [])

        restore_network()
        saved = self.wait_for_saved(1, timeout=180)
        self.check_whole(saved, stopped_at - pressed_at)
        self.wait_until_folder_empty()
        print(f"press offline: recording {recording_after:.2f} s after the press",
              file=sys.stderr)

    def test_refusal(self):
        road = self.road(secret_service=SecretService.UNLOCKED_KEYRING)
        person, clinic = self.person, self.clinic

        # Refused at the upgrade: the recording goes on into the journal, the stop keeps it,
        # and the later upload is refused alike; "删除" asks first, then deletes it.
        clinic.control("realtime", {"behaviour": "refuse"})
        road.press_record_button()
        person.wait_to_see("录音保存在本机", timeout=30)
        self.clock_reaches("00:03", timeout=15)
        road.press_record_button()
        person.wait_to_see(KEPT, timeout=30)
        self.back_to_idle()
        self.open_kept_list()
        person.wait_to_see("上传失败：", timeout=60)
        self.shot("refused_list")
        person.click(person.find("push button", name="删除"))
        person.wait_to_see("删除后无法恢复，确定删除这条录音？")
        self.confirm_deletion()
        self.wait_until_folder_empty()
        self.close_kept_list()
        person.wait_not_to_see("条录音待上传", timeout=15)
        self.shot("nothing_kept")

        # The service takes the whole recording but never confirms it: kept. Its later upload
        # is refused with an error message, whose text the list shows.
        clinic.control("realtime", {"behaviour": "no_confirm"})
        road.microphone_recording(5)
        road.wait_for_end_message()
        live = clinic.opened_sessions()[-1]["session"]
        clinic.control("realtime", {"behaviour": "error", "error": "转写服务拒绝了这段录音"})
        person.wait_to_see(KEPT, timeout=90)
        journal, = self.journals()
        self.back_to_idle()
        self.open_kept_list()
        person.wait_to_see("上传失败：转写服务拒绝了这段录音", timeout=60)
        self.shot("refused_with_reason")
        live_audio = clinic.session_pcm(live)
        self.assertGreater(len(live_audio), 3 * BYTES_PER_SECOND)
        self.check_kept_safely(journal, live_audio)

        # "导出": a WAV file of the recording, through the desktop's save dialog.
        exported = os.path.join(road.session.root, "exported", "consultation.wav")
        os.makedirs(os.path.dirname(exported))
        person.click(person.find("push button", name="导出"))
        road.save_dialog_answer(exported)
        wait_until(lambda: os.path.exists(exported) and wav_complete(exported), 20,
                   "the exported WAV file")
        person.wait_to_see(f"已导出：{exported}", timeout=10)
        with wave.open(exported) as file:
            self.assertEqual((file.getframerate(), file.getnchannels(), file.getsampwidth()),
                             (16000, 1, 2))
            samples = file.readframes(file.getnframes())
        self.assertEqual(self.journals(), [journal], "exporting took the recording away")
        self.assertTrue(audio_fits_duration(len(samples) / BYTES_PER_SECOND, 5), len(samples))
        self.assertEqual(phase_breaks(samples, TONE), [])

        # "立即上传" with the service well again: the same encounter (the request's id is the
        # recording's own), confirmed with exactly the exported audio, and the journal deleted.
        clinic.control("realtime", {"behaviour": "normal"})
        refused = clinic.opened_sessions()[-1]
        person.click(person.find("push button", name="立即上传"))
        saved = self.wait_for_saved(1, timeout=60)
        self.assertEqual(saved["encounter"], refused["encounter"])
        self.assertEqual(clinic.opened(saved["session"])["client_request_id"],
                         refused["client_request_id"])
        self.check_same_audio("exported_wav", clinic.session_pcm(saved["session"]), samples)
        self.wait_until_folder_empty()
        self.shot("uploaded_now")
        # The live upload, too, had carried the whole recording to the service.
        self.check_same_audio("live_upload", samples, live_audio)

    def back_to_idle(self):
        """The view after a stop goes back to idle at a press."""
        self.road.press_record_button()
        self.road.wait_for_idle()

    def open_kept_list(self):
        """Presses the idle view's line of kept recordings ("N 条录音待上传", or "正在上传录音
        N%" while one uploads)."""
        found = []

        def line():
            found[:] = (self.person.find_all("push button", contains="条录音待上传")
                        + self.person.find_all("push button", contains="正在上传录音"))
            return bool(found)
        wait_until(line, 30, "the line of kept recordings")
        self.person.click(found[0])
        self.person.find("push button", name="关闭")

    def close_kept_list(self):
        self.person.click(self.person.find("push button", name="关闭"))

    def confirm_deletion(self):
        buttons = self.person.find_all("push button", name="删除")
        self.person.click(buttons[-1])

    def check_kept_safely(self, journal, audio):
        """Only the owner reads the folder and its files; the audio is nowhere in them in the
        clear; the key is in the Secret Service, not beside the folder."""
        folder = self.road.recordings_folder
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode), name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, name)
        with open(journal, "rb") as file:
            kept = file.read()
        self.assertGreaterEqual(len(kept), len(audio))
        # Any 32 samples of the audio, taken every tenth of a second: none is in the file.
        runs = [audio[start:start + 64] for start in range(0, len(audio) - 64, 3200)]
        self.assertEqual([start for start, run in enumerate(runs) if run in kept], [])
        self.assertFalse(os.path.exists(os.path.join(self.road.app_data, "journal.key")))
        stored = self.road.session.secret_tool("lookup", "purpose", "journal-key")
        self.assertIsNotNone(stored, "no key in the Secret Service")
        self.assertEqual(len(base64.b64decode(stored.strip())), 32)

    def test_full_disk(self):
        if not private_mounts():
            self.skipTest("no private mount namespace here (a chroot): a small disk would "
                          "reach the machine's own mounts")
        # Room for about two seconds of audio.
        road = self.road(before_app=lambda session: small_disk(
            os.path.join(session.data_home, "com.tessam.recorder", "recordings"), 64 * 1024))
        person, clinic = self.person, self.clinic
        road.press_record_button()
        road.wait_for_recording()
        pressed_at = time.monotonic()
        person.wait_to_see(DISK_FULL, timeout=20)
        self.shot("disk_full")
        self.clock_reaches("00:12", timeout=20)
        self.assertFalse(person.sees("网络中断"))
        road.press_record_button()
        stopped_at = time.monotonic()
        person.wait_to_see("已保存", timeout=30)
        self.assertFalse(person.sees(KEPT))
        saved = self.wait_for_saved(1, timeout=10)
        self.assertEqual(len(clinic.opened_sessions()), 1)
        self.check_whole(saved, stopped_at - pressed_at)
        self.wait_until_folder_empty()


def keep_evidence(name, data):
    with open(os.path.join(artifacts_dir(), f"kept_{name}"), "wb") as file:
        file.write(data)


def wav_complete(path):
    try:
        with wave.open(path) as file:
            return os.path.getsize(path) >= 44 + file.getnframes() * 2
    except (EOFError, wave.Error):
        return False


if __name__ == "__main__":
    cases = sys.argv[1:] or ["crash", "outage", "press_offline", "refusal", "full_disk"]
    suite = unittest.TestSuite(KeptRecordingsTest(f"test_{case}") for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
