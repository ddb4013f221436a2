"""The stand-in clinic service, run beside the app on the page's development address."""

import json
import os
import subprocess
import urllib.request

STANDIN = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "clinic_standin",
                       "clinic_standin.py")
PHONE, PASSWORD, CAPTCHA_CODE = "13800000000", "test-password", "4321"


class StandinClinic:
    def __init__(self, session, record_dir, badge="none", port=18080, flags=()):
        self.record_dir = record_dir
        self.process = subprocess.Popen(
            ["/usr/bin/python3", STANDIN, "--port", str(port), "--record-dir", record_dir,
             "--badge", badge, *flags], env=session.env, stdout=subprocess.PIPE, text=True)
        session.processes.append(self.process)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError(f"the stand-in did not start: {line!r}")
        self.base = line.split("listening on ", 1)[1].strip()

    def control(self, path, body):
        request = urllib.request.Request(self.base + "/__control/" + path,
                                         data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def _jsonl(self, name):
        path = os.path.join(self.record_dir, name)
        if not os.path.exists(path):
            return []
        with open(path) as file:
            return [json.loads(line) for line in file if line.strip()]

    def requests(self):
        return self._jsonl("requests.jsonl")

    def sessions(self):
        return self._jsonl("sessions.jsonl")

    def closed_sessions(self):
        return [entry for entry in self.sessions() if entry.get("event") == "closed"]

    def messages(self, encounter):
        return self._jsonl(f"{encounter}.jsonl")

    def pcm(self, encounter):
        with open(os.path.join(self.record_dir, f"{encounter}.pcm"), "rb") as file:
            return file.read()

    # One session each, told apart by its number: an encounter can have several (a retried
    # upload of a kept recording is answered the same encounter).

    def opened_sessions(self):
        return [entry for entry in self.sessions() if entry.get("event") == "open"]

    def opened(self, session):
        return next(entry for entry in self.sessions()
                    if entry.get("event") == "open" and entry["session"] == session)

    def saved_sessions(self):
        """The closed sessions the stand-in confirmed, in order."""
        return [entry for entry in self.closed_sessions() if entry.get("recording_id")]

    def session_pcm(self, session):
        with open(os.path.join(self.record_dir, self.opened(session)["pcm_file"]), "rb") as file:
            return file.read()

    def session_messages(self, session):
        return self._jsonl(self.opened(session)["messages_file"])

    def end_duration(self, session):
        """duration_seconds of the session's end message (None without one)."""
        for entry in self.session_messages(session):
            if entry["kind"] == "text" and '"type":"end"' in entry["text"]:
                return json.loads(entry["text"])["duration_seconds"]
        return None
