import type { RecordingOutcome, RecordingStatus } from '../bridge/bridge';
import type { ModeDecision, RecordingMode } from '../services';

// The recorder view's phases as one pure transition function: every press, answer,
// poll and notice goes in as an event, and what the view must do next comes out as
// effects, so the rules can be read (and tested) without timers or promises.

/** `checking`: the view has asked the native side what it holds and waits for the answer. */
export type RecorderPhase = 'checking' | 'idle' | 'connecting' | 'recording' | 'finishing' | 'done';

export interface RecorderState {
  phase: RecorderPhase;
  mode: RecordingMode;
  badgeUsable: boolean;
  hint: string | null;
  errorText: string | null;
  successText: string | null;
  /** Wall-clock time of the successful start, in milliseconds. */
  startedAt: number | null;
  /** Only the first poll answered in idle picks the mode. */
  firstPollUsed: boolean;
  /** The shell said the session ended while its start, or the check, was still being answered. */
  endedWhileStarting: boolean;
  /** A logout waits for the recording under way to be stopped. */
  leaving: boolean;
  /** Answers that come after the view was left change nothing any more. */
  shown: boolean;
  /** The shell hears nothing from the microphone of the recording under way. */
  microphoneSilent: boolean;
  /** The recording's audio waits for a service that does not answer. */
  networkStalled: boolean;
  /** Why the recording's live upload gave up (may be empty); the recording goes on on this machine. */
  uploadFailure: string | null;
  /** Why this machine's copy of the recording cannot be written. */
  journalFailure: string | null;
  /**
   * A badge stop got no answer while the badge still recorded: it may yet reach the badge, so
   * the next stop is not taken at its word when it fails.
   */
  stopUnanswered: boolean;
}

export type RecorderEvent =
  | { type: 'shown' }
  | { type: 'left' }
  /** `status` is null when the shell could not tell: it then holds nothing for this page. */
  | { type: 'statusAnswered'; status: RecordingStatus | null; at: number }
  | { type: 'pressed'; at: number }
  | { type: 'startSucceeded'; at: number }
  | { type: 'startFailed'; text: string }
  | { type: 'stopSucceeded'; outcome: RecordingOutcome | null }
  | { type: 'stopFailed'; text: string }
  /** The stop failed, but the recording is known to go on: it can be stopped again. */
  | { type: 'stopNotTaken'; text: string }
  | { type: 'sessionEnded'; at: number }
  | { type: 'polled'; decision: ModeDecision }
  | { type: 'modeChosen'; mode: RecordingMode }
  | { type: 'logoutPressed'; at: number }
  | { type: 'microphoneSilent' }
  | { type: 'microphoneSound' }
  | { type: 'networkStalled' }
  | { type: 'networkRestored' }
  /** `text` is why the live upload gave up, empty when there is no reason to tell. */
  | { type: 'uploadLost'; text: string }
  /** `failure` is null once this machine's copy can be written again. */
  | { type: 'journalChanged'; failure: string | null };

export type RecorderEffect =
  | { type: 'start'; mode: RecordingMode }
  /** `afterUnansweredStop` when an earlier stop of this badge recording may yet land. */
  | { type: 'stop'; mode: RecordingMode; durationSeconds: number; afterUnansweredStop?: true }
  /** Asks the native side again, after a pause, what it holds. */
  | { type: 'askStatus' }
  | { type: 'storeMode'; mode: RecordingMode }
  | { type: 'logout' };

export interface Transition {
  state: RecorderState;
  effects: RecorderEffect[];
}

export const initialRecorderState: RecorderState = {
  phase: 'checking',
  mode: 'mic',
  badgeUsable: false,
  hint: null,
  errorText: null,
  successText: null,
  startedAt: null,
  firstPollUsed: false,
  endedWhileStarting: false,
  leaving: false,
  shown: false,
  microphoneSilent: false,
  networkStalled: false,
  uploadFailure: null,
  journalFailure: null,
  stopUnanswered: false,
};

const BADGE_LOST_HINT = '工牌不可用，已切换麦克风';
export const KEPT_LOCALLY_TEXT = '已保存在本机，联网后自动上传';

/** What a recording holds besides its phase; a new recording starts without any of it. */
const NO_TROUBLES = {
  microphoneSilent: false,
  networkStalled: false,
  uploadFailure: null,
  journalFailure: null,
  stopUnanswered: false,
} as const;

/** An empty text counts as none throughout the view. */
export function nonEmpty(text: string | null | undefined): text is string {
  return typeof text === 'string' && text !== '';
}

/** Whole seconds from the start to `at`, halves rounded up, never negative. */
function durationSeconds(startedAt: number | null, at: number): number {
  if (startedAt === null) {
    return 0;
  }
  return Math.max(0, Math.round((at - startedAt) / 1000));
}

function stay(state: RecorderState): Transition {
  return { state, effects: [] };
}

function logOutNow(state: RecorderState): Transition {
  return { state, effects: [{ type: 'logout' }] };
}

function finish(state: RecorderState, at: number): Transition {
  return {
    state: { ...state, phase: 'finishing', microphoneSilent: false },
    effects: [
      {
        type: 'stop',
        mode: state.mode,
        durationSeconds: durationSeconds(state.startedAt, at),
        ...(state.stopUnanswered ? { afterUnansweredStop: true as const } : {}),
      },
    ],
  };
}

function press(state: RecorderState, at: number): Transition {
  switch (state.phase) {
    case 'idle':
      return {
        state: {
          ...state,
          phase: 'connecting',
          errorText: null,
          successText: null,
          endedWhileStarting: false,
          ...NO_TROUBLES,
        },
        effects: [{ type: 'start', mode: state.mode }],
      };
    case 'recording':
      // A stop that was not taken left its failure in the pill; pressing stop again clears it.
      return finish({ ...state, errorText: null }, at);
    case 'done':
      return stay({ ...state, phase: 'idle', errorText: null, successText: null, startedAt: null });
    default:
      // The button is disabled while a start or a stop is under way.
      return stay(state);
  }
}

function startSucceeded(state: RecorderState, at: number): Transition {
  const started = { ...state, startedAt: at };
  if (state.leaving || state.endedWhileStarting) {
    return finish({ ...started, endedWhileStarting: false }, at);
  }
  return stay({ ...started, phase: 'recording' });
}

function startFailed(state: RecorderState, text: string): Transition {
  const failed: RecorderState = { ...state, phase: 'idle', errorText: text };
  return state.leaving ? logOutNow(failed) : stay(failed);
}

// A microphone recording that the service confirmed is saved; one it did not confirm is kept on
// this machine for a later upload, which the clinician need not act on.
function outcomeShown(state: RecorderState, outcome: RecordingOutcome | null): RecorderState {
  const done: RecorderState = { ...state, ...NO_TROUBLES, phase: 'done' };
  if (outcome?.recording_saved === true) {
    return { ...done, successText: '已保存' };
  }
  if (outcome?.kept_locally === true) {
    return { ...done, successText: KEPT_LOCALLY_TEXT };
  }
  return { ...done, errorText: nonEmpty(outcome?.error) ? outcome.error : '保存未确认' };
}

function stopSucceeded(stopping: RecorderState, outcome: RecordingOutcome | null): Transition {
  const state = { ...stopping, ...NO_TROUBLES };
  if (state.leaving) {
    return logOutNow(state);
  }
  if (state.mode === 'badge') {
    return stay({ ...state, phase: 'done', successText: '已停止' });
  }
  return stay(outcomeShown(state, outcome));
}

function stopFailed(stopping: RecorderState, text: string): Transition {
  const state = { ...stopping, ...NO_TROUBLES };
  return state.leaving ? logOutNow(state) : stay({ ...state, phase: 'idle', errorText: text });
}

function stopNotTaken(state: RecorderState, text: string): Transition {
  return state.leaving ? logOutNow(state) : stay({ ...state, phase: 'recording', errorText: text, stopUnanswered: true });
}

// A session that ended by itself is collected as if stop had been pressed at that moment;
// the notice means nothing outside a microphone recording.
function sessionEnded(state: RecorderState, at: number): Transition {
  if (state.mode !== 'mic') {
    return stay(state);
  }
  if (state.phase === 'recording') {
    return finish(state, at);
  }
  const waiting = state.phase === 'connecting' || state.phase === 'checking';
  return stay(waiting ? { ...state, endedWhileStarting: true } : state);
}

// A page loaded while the native side holds a microphone recording (the page before it
// died) takes the recording over: its clock goes on from the real start, and a stop
// already under way is joined to show its outcome.
// A start still opening the microphone is asked about again until it records or has failed; the
// button stays busy meanwhile, so no second start can be pressed. A stop whose answer went to
// the page before this one shows its outcome here.
function statusAnswered(state: RecorderState, status: RecordingStatus | null, at: number): Transition {
  if (status?.state === 'starting') {
    return { state: { ...state, mode: 'mic' }, effects: [{ type: 'askStatus' }] };
  }
  if (status?.state === 'stopped') {
    const held = { ...state, mode: 'mic' as const, endedWhileStarting: false };
    return state.leaving ? logOutNow(held) : stay(outcomeShown(held, status.outcome));
  }
  if (status?.state === 'recording') {
    const held: RecorderState = {
      ...state,
      phase: 'recording',
      mode: 'mic',
      startedAt: at - status.elapsed_seconds * 1000,
      endedWhileStarting: false,
      // The notice of a microphone that is not heard went to the page before this one.
      microphoneSilent: status.microphone_silent,
      networkStalled: status.network_stalled,
      uploadFailure: status.upload_failure,
      journalFailure: status.journal_failure,
    };
    return status.ended || state.endedWhileStarting || state.leaving ? finish(held, at) : stay(held);
  }
  if (status?.state === 'stopping') {
    return finish(
      {
        ...state,
        mode: 'mic',
        startedAt: null,
        endedWhileStarting: false,
        networkStalled: status.network_stalled,
        uploadFailure: status.upload_failure,
        journalFailure: status.journal_failure,
      },
      at,
    );
  }
  const idle: RecorderState = { ...state, phase: 'idle', endedWhileStarting: false };
  return state.leaving ? logOutNow(idle) : stay(idle);
}

// The notice can come before the start's answer; it matters only for a microphone
// recording that runs or is being started, and nothing is stopped because of it.
function microphoneSilent(state: RecorderState): Transition {
  const listening = state.mode === 'mic' && (state.phase === 'connecting' || state.phase === 'recording');
  return stay(listening ? { ...state, microphoneSilent: true } : state);
}

// The session reports the network while it records and while its stop waits for the queued
// audio to go out; the hint stays through the stop.
function networkStalled(state: RecorderState): Transition {
  return stay(holdsMicrophoneRecording(state) ? { ...state, networkStalled: true } : state);
}

/** A microphone recording is being started, runs, or waits for its stop. */
function holdsMicrophoneRecording(state: RecorderState): boolean {
  const held = state.phase === 'connecting' || state.phase === 'recording' || state.phase === 'finishing';
  return state.mode === 'mic' && held;
}

// Like the network's notice, these hold for the recording until its stop is answered.
function uploadLost(state: RecorderState, text: string): Transition {
  return stay(holdsMicrophoneRecording(state) ? { ...state, uploadFailure: text } : state);
}

function journalChanged(state: RecorderState, failure: string | null): Transition {
  return stay(holdsMicrophoneRecording(state) ? { ...state, journalFailure: failure } : state);
}

function polled(state: RecorderState, decision: ModeDecision): Transition {
  const next = { ...state, badgeUsable: decision.badgeUsable };
  if (state.phase !== 'idle') {
    return stay(next);
  }
  if (!state.firstPollUsed) {
    return stay({ ...next, firstPollUsed: true, mode: decision.mode, hint: decision.reason ?? null });
  }
  if (decision.badgeUsable) {
    return stay({ ...next, hint: null });
  }
  if (state.mode === 'badge') {
    return stay({ ...next, mode: 'mic', hint: decision.reason ?? BADGE_LOST_HINT });
  }
  return stay(next);
}

function chooseMode(state: RecorderState, mode: RecordingMode): Transition {
  if (state.phase !== 'idle') {
    return stay(state);
  }
  return { state: { ...state, mode, hint: null }, effects: [{ type: 'storeMode', mode }] };
}

// Logging out first ends a recording that runs or is being started, so the native side
// is never left holding a recording that nobody can stop. A second press while that is
// under way logs out at once.
function logoutPressed(state: RecorderState, at: number): Transition {
  if (state.leaving) {
    return logOutNow(state);
  }
  if (state.phase === 'connecting' || state.phase === 'checking') {
    return stay({ ...state, leaving: true });
  }
  if (state.phase === 'recording') {
    return finish({ ...state, leaving: true }, at);
  }
  return logOutNow(state);
}

// Once the view is gone its values no longer matter, but a start that lands now is
// ended at once: nobody can press stop any more.
function afterLeaving(state: RecorderState, event: RecorderEvent): Transition {
  if (event.type === 'shown') {
    return stay({ ...state, shown: true });
  }
  if (event.type === 'startSucceeded' && state.phase === 'connecting') {
    return { state, effects: [{ type: 'stop', mode: state.mode, durationSeconds: 0 }] };
  }
  return stay(state);
}

/**
 * What one event does to the view. The check is answered only in checking, a start only in
 * connecting, a stop only in finishing.
 */
export function step(state: RecorderState, event: RecorderEvent): Transition {
  if (!state.shown) {
    return afterLeaving(state, event);
  }
  switch (event.type) {
    case 'shown':
      return stay(state);
    case 'left':
      return stay({ ...state, shown: false });
    case 'statusAnswered':
      return state.phase === 'checking' ? statusAnswered(state, event.status, event.at) : stay(state);
    case 'pressed':
      return press(state, event.at);
    case 'startSucceeded':
      return state.phase === 'connecting' ? startSucceeded(state, event.at) : stay(state);
    case 'startFailed':
      return state.phase === 'connecting' ? startFailed(state, event.text) : stay(state);
    case 'stopSucceeded':
      return state.phase === 'finishing' ? stopSucceeded(state, event.outcome) : stay(state);
    case 'stopFailed':
      return state.phase === 'finishing' ? stopFailed(state, event.text) : stay(state);
    case 'stopNotTaken':
      return state.phase === 'finishing' ? stopNotTaken(state, event.text) : stay(state);
    case 'sessionEnded':
      return sessionEnded(state, event.at);
    case 'polled':
      return polled(state, event.decision);
    case 'modeChosen':
      return chooseMode(state, event.mode);
    case 'logoutPressed':
      return logoutPressed(state, event.at);
    case 'microphoneSilent':
      return microphoneSilent(state);
    case 'microphoneSound':
      return stay({ ...state, microphoneSilent: false });
    case 'networkStalled':
      return networkStalled(state);
    case 'networkRestored':
      return stay({ ...state, networkStalled: false });
    case 'uploadLost':
      return uploadLost(state, event.text);
    case 'journalChanged':
      return journalChanged(state, event.failure);
  }
}
