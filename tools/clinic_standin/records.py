"""Writes what the stand-in receives where a test can read it while the app still runs.

Every file is flushed after each entry. Nothing is written without a record directory.
"""

import json
import pathlib

REDACTED = "<redacted>"


def redact_unless(value, published):
    """Keeps `value` only when it is the stand-in's own published test value.

    A developer may type a real password into the page, or carry a token of another
    server; those must never land in a file in the clear.
    """
    return value if value == published else REDACTED


class JsonlWriter:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, entry):
        self._file.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self._file.flush()

    def close(self):
        self._file.close()


class SessionRecord:
    """One realtime session: its received messages in order, and its PCM bytes."""

    def __init__(self, messages_path, pcm_path):
        self.messages_path = messages_path
        self.pcm_path = pcm_path
        self._messages = JsonlWriter(messages_path) if messages_path else None
        # Unbuffered, so every frame is on disk as soon as it has arrived.
        self._pcm = open(pcm_path, "ab", buffering=0) if pcm_path else None
        self._sequence = 0
        self.binary_frames = 0
        self.pcm_bytes = 0

    def _write(self, entry):
        self._sequence += 1
        if self._messages:
            self._messages.write({"seq": self._sequence, **entry})

    def text(self, text):
        self._write({"kind": "text", "text": text})

    def sent(self, text):
        self._write({"kind": "sent", "text": text})

    def ping(self):
        self._write({"kind": "ping"})

    def binary(self, data):
        if self._pcm:
            self._pcm.write(data)
        self.binary_frames += 1
        self.pcm_bytes += len(data)
        self._write({"kind": "binary", "bytes": len(data)})

    def close_frame(self, code):
        self._write({"kind": "close", "code": code})

    def disconnect(self):
        self._write({"kind": "disconnect"})

    def close(self):
        if self._messages:
            self._messages.close()
        if self._pcm:
            self._pcm.close()


class Recorder:
    def __init__(self, record_dir):
        self._dir = pathlib.Path(record_dir) if record_dir else None
        self._requests = None
        self._sessions = None
        self._request_sequence = 0
        if self._dir:
            self._dir.mkdir(parents=True, exist_ok=True)
            self._requests = JsonlWriter(self._dir / "requests.jsonl")
            self._sessions = JsonlWriter(self._dir / "sessions.jsonl")

    def log_request(self, entry):
        self._request_sequence += 1
        if self._requests:
            self._requests.write({"seq": self._request_sequence, **entry})

    def log_session(self, entry):
        if self._sessions:
            self._sessions.write(entry)

    def open_session(self, encounter):
        if not self._dir:
            return SessionRecord(None, None)
        # A second session for the same encounter, or a record directory reused from an
        # earlier run, gets fresh files instead of mixing its audio into older ones.
        suffix = 1
        while True:
            stem = encounter if suffix == 1 else f"{encounter}-{suffix}"
            messages_path = self._dir / f"{stem}.jsonl"
            pcm_path = self._dir / f"{stem}.pcm"
            try:
                open(pcm_path, "xb").close()
            except FileExistsError:
                suffix += 1
                continue
            try:
                open(messages_path, "x").close()
            except FileExistsError:
                pcm_path.unlink()
                suffix += 1
                continue
            return SessionRecord(messages_path, pcm_path)

    def close(self):
        for writer in (self._requests, self._sessions):
            if writer:
                writer.close()

