"""Everything the stand-in remembers while it runs; one instance per process."""

import itertools
import uuid

import captcha
from account import CAPTCHA_CODE
from records import Recorder
from state import Badge, RealtimeSettings


class ServiceState:
    def __init__(self, record_dir, badge, realtime_settings):
        self.recorder = Recorder(record_dir)
        self.badge = badge
        self.realtime_settings = realtime_settings
        self.captcha_image_data = captcha.render_captcha_base64(CAPTCHA_CODE)
        self._captcha_ids = set()
        self._encounter_ids = itertools.count(1001)
        self._recording_ids = itertools.count(7001)
        self._session_ids = itertools.count(1)
        self.open_sockets = set()
        self.shutting_down = False

    def issue_captcha_id(self):
        captcha_id = uuid.uuid4().hex
        self._captcha_ids.add(captcha_id)
        return captcha_id

    def captcha_id_known(self, captcha_id):
        return isinstance(captcha_id, str) and captcha_id in self._captcha_ids

    def next_encounter_id(self):
        return next(self._encounter_ids)

    def next_recording_id(self):
        return next(self._recording_ids)

    def next_session_id(self):
        return next(self._session_ids)


def default_state(record_dir=None):
    return ServiceState(record_dir, Badge(), RealtimeSettings())
