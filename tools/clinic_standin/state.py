"""What a test can set: the badge and how the next realtime sessions behave."""

import dataclasses
import datetime
import enum
import time


class BadgeState(enum.Enum):
    NONE = "none"
    ONLINE = "online"
    OFFLINE = "offline"
    RECORDING = "recording"


class RealtimeBehaviour(enum.Enum):
    NORMAL = "normal"
    REFUSE = "refuse"
    NO_CONFIRM = "no_confirm"
    ERROR = "error"
    CLOSE = "close"


class ControlError(ValueError):
    """A control request that cannot be applied; its text goes back to the test."""


DEFAULT_BATTERY_LEVEL = 80
DEFAULT_REALTIME_ERROR = "实时会话异常"


_UNUSABLE_REFUSALS = {
    BadgeState.NONE: "当前账号未绑定工牌",
    BadgeState.OFFLINE: "工牌离线",
}


def _parse_enum(kind, value, what):
    try:
        return kind(value)
    except ValueError:
        choices = ", ".join(member.value for member in kind)
        raise ControlError(f"{what} must be one of: {choices}") from None


def _check_members(body, allowed):
    if not isinstance(body, dict):
        raise ControlError("the body must be a JSON object")
    unknown = set(body) - allowed
    if unknown:
        raise ControlError("unknown members: " + ", ".join(sorted(unknown)))


def _parse_count(body, name):
    value = body.get(name, 0)
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ControlError(f"{name} must be a non-negative integer")
    return value


def _parse_flag(body, name, default):
    value = body.get(name, default)
    if not isinstance(value, bool):
        raise ControlError(f"{name} must be true or false")
    return value


def _parse_battery_level(value):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 100:
        raise ControlError("battery_level must be an integer from 0 to 100, or null")
    return value


class Badge:
    """The test user's one badge; the badge actions and the control interface change it."""

    DEVICE_NO = "BADGE-0001"
    DEVICE_ID = 1

    def __init__(self, state=BadgeState.ONLINE, battery_level=DEFAULT_BATTERY_LEVEL):
        self._state = state
        self._battery_level = battery_level
        self._recording_started_at = time.monotonic() if state is BadgeState.RECORDING else None
        self._last_online_at = datetime.datetime.now(datetime.timezone.utc)
        # An action is carried out at once, but its answer waits this long, as one lost on a
        # slow link: the caller cannot tell whether it worked.
        self.answer_delay_ms = 0

    def apply_control(self, body):
        _check_members(body, {"state", "battery_level", "answer_delay_ms"})
        state = _parse_enum(BadgeState, body["state"], "state") if "state" in body else self._state
        battery_level = (_parse_battery_level(body["battery_level"])
                         if "battery_level" in body else self._battery_level)
        answer_delay_ms = (_parse_count(body, "answer_delay_ms")
                           if "answer_delay_ms" in body else self.answer_delay_ms)
        self._set_state(state)
        self._battery_level = battery_level
        self.answer_delay_ms = answer_delay_ms

    def _set_state(self, state):
        if state is BadgeState.RECORDING and self._state is not BadgeState.RECORDING:
            self._recording_started_at = time.monotonic()
        elif state is not BadgeState.RECORDING:
            self._recording_started_at = None
        if state in (BadgeState.ONLINE, BadgeState.RECORDING):
            self._last_online_at = datetime.datetime.now(datetime.timezone.utc)
        self._state = state

    def start_recording(self):
        """Answers None when the badge started, else the refusal's text."""
        return self._switch_recording(BadgeState.RECORDING, "工牌正在录音")

    def stop_recording(self):
        """Answers None when the badge stopped, else the refusal's text."""
        return self._switch_recording(BadgeState.ONLINE, "工牌未在录音")

    def _switch_recording(self, target, already_there):
        # Both actions are refused alike for a badge that is unbound or offline.
        if self._state in _UNUSABLE_REFUSALS:
            return _UNUSABLE_REFUSALS[self._state]
        if self._state is target:
            return already_there
        self._set_state(target)
        return None

    def status_record(self):
        if self._state is BadgeState.NONE:
            return {"device_no": None, "device_id": None, "status": "unbound",
                    "is_online": False, "is_recording": False}
        recording = self._state is BadgeState.RECORDING
        duration = (int(time.monotonic() - self._recording_started_at) if recording else 0)
        return {
            "device_no": self.DEVICE_NO,
            "device_id": self.DEVICE_ID,
            "status": self._state.value,
            "is_online": self._state is not BadgeState.OFFLINE,
            "is_recording": recording,
            "recording_duration_seconds": duration,
            "battery_level": self._battery_level,
            "firmware_version": "1.0.0",
            "last_online_at": self._last_online_at.isoformat(timespec="seconds"),
            "signal_strength": -55,
        }

    def control_record(self):
        return {"state": self._state.value, "battery_level": self._battery_level,
                "answer_delay_ms": self.answer_delay_ms}


@dataclasses.dataclass(frozen=True)
class RealtimeSettings:
    """How sessions opened from now on behave; each session keeps the settings it began with."""

    behaviour: RealtimeBehaviour = RealtimeBehaviour.NORMAL
    # Any JSON value, so a test can also send an error whose text is not a string.
    error: object = DEFAULT_REALTIME_ERROR
    # The error goes out once this many binary frames have arrived after the ready message.
    after_frames: int = 0
    # The ready message waits this long after the start message, so that audio sent too
    # early would show up in the record before it.
    ready_delay_ms: int = 0
    # With "close", the service closes the connection this long after the ready message.
    after_ms: int = 0
    # The answer to the WebSocket upgrade waits this long, as over a slow link: the app's
    # session is still connecting meanwhile.
    upgrade_delay_ms: int = 0
    # The confirmation of the end message waits this long (the session keeps receiving), as
    # a service that stores the recording first would.
    confirm_delay_ms: int = 0
    # A ping goes out right before the confirmation, as from a service that keeps its
    # connections alive: the app's pong is then the last thing it sent.
    ping_before_confirm: bool = False
    # False: the service answers no ping, so that nothing it sends acknowledges what the app
    # sent but its own messages.
    answer_pings: bool = True

    @staticmethod
    def from_control(body):
        _check_members(body, {"behaviour", "error", "after_frames", "ready_delay_ms", "after_ms",
                              "upgrade_delay_ms", "confirm_delay_ms", "ping_before_confirm",
                              "answer_pings"})
        if "behaviour" not in body:
            raise ControlError("behaviour is required")
        behaviour = _parse_enum(RealtimeBehaviour, body["behaviour"], "behaviour")
        after_frames = _parse_count(body, "after_frames")
        ready_delay_ms = _parse_count(body, "ready_delay_ms")
        after_ms = _parse_count(body, "after_ms")
        upgrade_delay_ms = _parse_count(body, "upgrade_delay_ms")
        confirm_delay_ms = _parse_count(body, "confirm_delay_ms")
        ping_before_confirm = _parse_flag(body, "ping_before_confirm", False)
        answer_pings = _parse_flag(body, "answer_pings", True)
        return RealtimeSettings(behaviour, body.get("error", DEFAULT_REALTIME_ERROR), after_frames,
                                ready_delay_ms, after_ms, upgrade_delay_ms, confirm_delay_ms,
                                ping_before_confirm, answer_pings)

    def control_record(self):
        return {"behaviour": self.behaviour.value, "error": self.error,
                "after_frames": self.after_frames, "ready_delay_ms": self.ready_delay_ms,
                "after_ms": self.after_ms, "upgrade_delay_ms": self.upgrade_delay_ms,
                "confirm_delay_ms": self.confirm_delay_ms,
                "ping_before_confirm": self.ping_before_confirm,
                "answer_pings": self.answer_pings}
