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
        # A retried creation (the same client_request_id) answers the encounter it made first.
        self._encounter_of_request = {}
        self._request_of_encounter = {}
        self.open_sockets = set()
        self.shutting_down = False

    def issue_captcha_id(self):
        captcha_id = uuid.uuid4().hex
        self._captcha_ids.add(captcha_id)
        return captcha_id

    def captcha_id_known(self, captcha_id):
        return isinstance(captcha_id, str) and captcha_id in self._captcha_ids

    def encounter_for(self, client_request_id):
        """The encounter a creation with this client_request_id made, else a new one; a
        creation without one always gets a new encounter."""
        if not isinstance(client_request_id, str) or not client_request_id:
            return next(self._encounter_ids)
        if client_request_id not in self._encounter_of_request:
            encounter_id = next(self._encounter_ids)
            self._encounter_of_request[client_request_id] = encounter_id
            self._request_of_encounter[str(encounter_id)] = client_request_id
        return self._encounter_of_request[client_request_id]

    def client_request_id_of(self, encounter):
        return self._request_of_encounter.get(str(encounter))

    def next_recording_id(self):
        return next(self._recording_ids)

    def next_session_id(self):
        return next(self._session_ids)


def default_state(record_dir=None):
    return ServiceState(record_dir, Badge(), RealtimeSettings())
