import { describe, expect, test } from 'vitest';
import type { ModeDecision } from '../services';
import type { RecordingOutcome, RecordingStatus } from '../bridge/bridge';
import {
  initialRecorderState,
  step,
  type RecorderEffect,
  type RecorderEvent,
  type RecorderPhase,
  type RecorderState,
} from './recorderMachine';

const STARTED_AT = 1_000_000;
const USABLE: ModeDecision = { mode: 'badge', badgeUsable: true };
const SAVED = { recording_saved: true, recording_id: 3, error: null };

/** A shown view in `phase` of a microphone recording started at STARTED_AT. */
function inPhase(phase: RecorderPhase, changes: Partial<RecorderState> = {}): RecorderState {
  return { ...initialRecorderState, shown: true, firstPollUsed: true, phase, startedAt: STARTED_AT, ...changes };
}

/** Runs events one after the other and gathers every effect. */
function run(state: RecorderState, ...events: RecorderEvent[]) {
  const effects: RecorderEffect[] = [];
  for (const event of events) {
    const transition = step(state, event);
    state = transition.state;
    effects.push(...transition.effects);
  }
  return { state, effects };
}

/** A microphone recording that the native side holds, 12 s in. */
const HELD: Extract<RecordingStatus, { state: 'recording' }> = {
  state: 'recording',
  elapsed_seconds: 12,
  ended: false,
  microphone_silent: false,
  network_stalled: false,
  upload_failure: null,
  journal_failure: null,
};

const EVENTS: Record<string, RecorderEvent> = {
  pressed: { type: 'pressed', at: STARTED_AT + 2_500 },
  startSucceeded: { type: 'startSucceeded', at: STARTED_AT },
  startFailed: { type: 'startFailed', text: '已有录音在进行' },
  stopSucceeded: { type: 'stopSucceeded', outcome: SAVED },
  stopFailed: { type: 'stopFailed', text: '没有进行中的录音' },
  sessionEnded: { type: 'sessionEnded', at: STARTED_AT + 7_400 },
  polled: { type: 'polled', decision: USABLE },
  modeChosen: { type: 'modeChosen', mode: 'badge' },
  logoutPressed: { type: 'logoutPressed', at: STARTED_AT + 1_499 },
  shown: { type: 'shown' },
  left: { type: 'left' },
  microphoneSilent: { type: 'microphoneSilent' },
  microphoneSound: { type: 'microphoneSound' },
  statusAnswered: {
    type: 'statusAnswered',
    status: HELD,
    at: STARTED_AT,
  },
};

const stop = (durationSeconds: number): RecorderEffect => ({ type: 'stop', mode: 'mic', durationSeconds });
const LOGOUT: RecorderEffect = { type: 'logout' };
const same = (phase: RecorderPhase): [RecorderPhase, RecorderEffect[]] => [phase, []];

// event → for each phase: the next phase and the effects.
const TABLE: Record<keyof typeof EVENTS, Record<RecorderPhase, [RecorderPhase, RecorderEffect[]]>> = {
  pressed: {
    checking: same('checking'),
    idle: ['connecting', [{ type: 'start', mode: 'mic' }]],
    connecting: same('connecting'),
    recording: ['finishing', [stop(3)]],
    finishing: same('finishing'),
    done: same('idle'),
  },
  startSucceeded: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('recording'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  startFailed: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('idle'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  stopSucceeded: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('done'),
    done: same('done'),
  },
  stopFailed: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('idle'),
    done: same('done'),
  },
  sessionEnded: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: ['finishing', [stop(7)]],
    finishing: same('finishing'),
    done: same('done'),
  },
  polled: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  modeChosen: {
    checking: same('checking'),
    idle: ['idle', [{ type: 'storeMode', mode: 'badge' }]],
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  logoutPressed: {
    checking: same('checking'),
    idle: ['idle', [LOGOUT]],
    connecting: same('connecting'),
    recording: ['finishing', [stop(1)]],
    finishing: ['finishing', [LOGOUT]],
    done: ['done', [LOGOUT]],
  },
  shown: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  left: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  statusAnswered: {
    checking: same('recording'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  microphoneSilent: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
  microphoneSound: {
    checking: same('checking'),
    idle: same('idle'),
    connecting: same('connecting'),
    recording: same('recording'),
    finishing: same('finishing'),
    done: same('done'),
  },
};

const CASES = Object.entries(TABLE).flatMap(([event, byPhase]) =>
  Object.entries(byPhase).map(([phase, [next, effects]]) => ({ event, phase: phase as RecorderPhase, next, effects })),
);

describe('phase table', () => {
  test.each(CASES)('$event in $phase goes to $next', ({ event, phase, next, effects }) => {
    const transition = step(inPhase(phase), EVENTS[event]);
    expect(transition.state.phase).toBe(next);
    expect(transition.effects).toEqual(effects);
  });
});

describe('status texts', () => {
  test.each<[string, RecorderState, RecorderEvent, Partial<RecorderState>]>([
    ['a failed start', inPhase('connecting'), EVENTS.startFailed, { errorText: '已有录音在进行', successText: null }],
    ['a failed stop', inPhase('finishing'), EVENTS.stopFailed, { errorText: '没有进行中的录音' }],
    ['a saved recording', inPhase('finishing'), EVENTS.stopSucceeded, { successText: '已保存', errorText: null }],
    [
      'an outcome with an error',
      inPhase('finishing'),
      { type: 'stopSucceeded', outcome: { recording_saved: false, recording_id: null, error: '录音超时' } },
      { errorText: '录音超时', successText: null },
    ],
    [
      'an outcome with an empty error',
      inPhase('finishing'),
      { type: 'stopSucceeded', outcome: { recording_saved: false, recording_id: null, error: '' } },
      { errorText: '保存未确认' },
    ],
    ['no outcome at all', inPhase('finishing'), { type: 'stopSucceeded', outcome: null }, { errorText: '保存未确认' }],
    [
      'a recording kept on this machine',
      inPhase('finishing'),
      { type: 'stopSucceeded', outcome: { recording_saved: false, recording_id: null, error: '等待结束确认超时', kept_locally: true } },
      { successText: '已保存在本机，联网后自动上传', errorText: null },
    ],
    [
      'a saved recording that says it is kept as well',
      inPhase('finishing'),
      { type: 'stopSucceeded', outcome: { recording_saved: true, recording_id: 3, error: null, kept_locally: true } },
      { successText: '已保存' },
    ],
    ['a stopped badge', inPhase('finishing', { mode: 'badge' }), { type: 'stopSucceeded', outcome: null }, { successText: '已停止' }],
    ['a press in idle', inPhase('idle', { errorText: 'x', successText: 'y' }), EVENTS.pressed, { errorText: null, successText: null }],
    ['a press in done', inPhase('done', { errorText: 'x', successText: 'y' }), EVENTS.pressed, { errorText: null, successText: null }],
  ])('%s', (_, state, event, expected) => {
    expect(step(state, event).state).toMatchObject(expected);
  });

  test('a start that succeeds records its moment', () => {
    expect(step(inPhase('connecting', { startedAt: null }), { type: 'startSucceeded', at: 42 }).state.startedAt).toBe(42);
  });
});

describe('badge poll', () => {
  const OFFLINE: ModeDecision = { mode: 'mic', badgeUsable: false, reason: '工牌离线，本次用麦克风' };
  const NO_BADGE: ModeDecision = { mode: 'mic', badgeUsable: false };

  test.each<[string, Partial<RecorderState>, ModeDecision, Partial<RecorderState>]>([
    ['the first answer picks the mode', { firstPollUsed: false }, USABLE, { mode: 'badge', hint: null, firstPollUsed: true }],
    ['the first answer shows the reason', { firstPollUsed: false, hint: 'x' }, OFFLINE, { mode: 'mic', hint: OFFLINE.reason }],
    ['a usable badge clears only the hint', { mode: 'mic', hint: 'x' }, USABLE, { mode: 'mic', hint: null, badgeUsable: true }],
    ['a lost badge moves badge mode to the microphone', { mode: 'badge', badgeUsable: true }, OFFLINE, { mode: 'mic', hint: OFFLINE.reason, badgeUsable: false }],
    ['a lost badge without a reason says so', { mode: 'badge', badgeUsable: true }, NO_BADGE, { mode: 'mic', hint: '工牌不可用，已切换麦克风' }],
    ['a lost badge changes nothing in microphone mode', { mode: 'mic', hint: 'x', badgeUsable: true }, OFFLINE, { mode: 'mic', hint: 'x', badgeUsable: false }],
    ['outside idle only the switch follows', { phase: 'recording', mode: 'badge', firstPollUsed: false }, OFFLINE, { mode: 'badge', badgeUsable: false, firstPollUsed: false }],
  ])('%s', (_, changes, decision, expected) => {
    expect(step(inPhase('idle', changes), { type: 'polled', decision }).state).toMatchObject(expected);
  });

  test('choosing a mode clears the hint', () => {
    expect(step(inPhase('idle', { hint: 'x' }), { type: 'modeChosen', mode: 'mic' }).state).toMatchObject({ mode: 'mic', hint: null });
  });
});

describe('a session that ended by itself', () => {
  test('a notice during the start finishes right after it', () => {
    const { state, effects } = run(inPhase('connecting'), EVENTS.sessionEnded, { type: 'startSucceeded', at: 5 });
    expect(state.phase).toBe('finishing');
    expect(effects).toEqual([stop(0)]);
  });

  test('a notice during a start that failed is forgotten by the next one', () => {
    const { state, effects } = run(
      inPhase('connecting'),
      EVENTS.sessionEnded,
      EVENTS.startFailed,
      EVENTS.pressed,
      { type: 'startSucceeded', at: 5 },
    );
    expect(state.phase).toBe('recording');
    expect(effects).toEqual([{ type: 'start', mode: 'mic' }]);
  });

  test.each<RecorderPhase>(['connecting', 'recording'])('a badge recording in %s ignores it', (phase) => {
    const { state, effects } = run(inPhase(phase, { mode: 'badge' }), EVENTS.sessionEnded, EVENTS.startSucceeded);
    expect(state.phase).toBe('recording');
    expect(effects).toEqual([]);
  });
});

// The notices that a microphone recording carries in its pill: each is kept only while such a
// recording is being started, runs or (for some) waits for its stop, and none stops anything.
interface Notice {
  name: string;
  on: RecorderEvent;
  /** What takes it away while the recording goes on, where anything does. */
  off?: RecorderEvent;
  held: (state: RecorderState) => boolean;
  /** The state's values while it is held. */
  fields: Partial<RecorderState>;
  /** Phases in which a microphone recording keeps it. */
  keptIn: RecorderPhase[];
}

const NOTICES: Notice[] = [
  {
    name: 'a microphone that is not heard',
    on: { type: 'microphoneSilent' },
    off: { type: 'microphoneSound' },
    held: (state) => state.microphoneSilent,
    fields: { microphoneSilent: true },
    keptIn: ['connecting', 'recording'],
  },
  {
    name: 'a service that does not answer',
    on: { type: 'networkStalled' },
    off: { type: 'networkRestored' },
    held: (state) => state.networkStalled,
    fields: { networkStalled: true },
    keptIn: ['connecting', 'recording', 'finishing'],
  },
  {
    name: 'a live upload that gave up',
    // Nothing brings a live upload back.
    on: { type: 'uploadLost', text: 'HTTP error: 401 Unauthorized' },
    held: (state) => state.uploadFailure !== null,
    fields: { uploadFailure: '' },
    keptIn: ['connecting', 'recording', 'finishing'],
  },
  {
    name: 'a copy on this machine that cannot be written',
    on: { type: 'journalChanged', failure: '磁盘空间不足' },
    off: { type: 'journalChanged', failure: null },
    held: (state) => state.journalFailure !== null,
    fields: { journalFailure: '磁盘空间不足' },
    keptIn: ['connecting', 'recording', 'finishing'],
  },
];

const PHASES: RecorderPhase[] = ['checking', 'idle', 'connecting', 'recording', 'finishing', 'done'];

describe.each(NOTICES)('$name', ({ on, held, fields, keptIn }) => {
  test.each(PHASES)('is kept in %s only by a microphone recording', (phase) => {
    expect(held(step(inPhase(phase), on).state)).toBe(keptIn.includes(phase));
    expect(held(step(inPhase(phase, { mode: 'badge' }), on).state)).toBe(false);
  });

  test('is not carried into a new recording', () => {
    expect(held(step(inPhase('idle', fields), EVENTS.pressed).state)).toBe(false);
  });

  test('stops nothing, and a notice during the start stays for the recording', () => {
    const { state, effects } = run(inPhase('connecting'), on, EVENTS.startSucceeded);
    expect(state.phase).toBe('recording');
    expect(held(state)).toBe(true);
    expect(effects).toEqual([]);
  });

  test('goes with the answer of the stop', () => {
    const stopping = run(inPhase('recording'), on, EVENTS.pressed).state;
    expect(held(step(stopping, EVENTS.stopSucceeded).state)).toBe(false);
    expect(held(step(stopping, EVENTS.stopFailed).state)).toBe(false);
  });
});

test.each(NOTICES.filter((notice) => notice.off))('$name goes with its counter-notice', ({ off, held, fields }) => {
  expect(held(step(inPhase('recording', fields), off!).state)).toBe(false);
});

describe('a microphone that is not heard', () => {
  test.each<[string, RecorderPhase, RecorderEvent]>([
    ['a press that stops', 'recording', EVENTS.pressed],
    ['a session that ended by itself', 'recording', EVENTS.sessionEnded],
    ['a logout that stops', 'recording', EVENTS.logoutPressed],
  ])('%s takes it away at once', (_, phase, event) => {
    expect(step(inPhase(phase, { microphoneSilent: true }), event).state.microphoneSilent).toBe(false);
  });
});

describe('a service that does not answer', () => {
  test('a stop keeps the hint until its answer', () => {
    const stopping = run(inPhase('recording'), { type: 'networkStalled' }, EVENTS.pressed);
    expect(stopping.state).toMatchObject({ phase: 'finishing', networkStalled: true });
    expect(stopping.effects).toEqual([stop(3)]);
  });
});

describe('a badge stop that got no answer while the badge still recorded', () => {
  test('the next stop is told that the unanswered one may yet land; the next recording is not', () => {
    const badge = inPhase('recording', { mode: 'badge' });
    const notTaken = run(badge, EVENTS.pressed, { type: 'stopNotTaken', text: '请求超时，请检查网络' });
    expect(notTaken.state).toMatchObject({ phase: 'recording', errorText: '请求超时，请检查网络' });
    const again = step(notTaken.state, EVENTS.pressed);
    expect(again.effects).toEqual([{ type: 'stop', mode: 'badge', durationSeconds: 3, afterUnansweredStop: true }]);
    const next = run(again.state, { type: 'stopSucceeded', outcome: null }, EVENTS.pressed, EVENTS.pressed, EVENTS.startSucceeded, EVENTS.pressed);
    expect(next.effects.at(-1)).toEqual({ type: 'stop', mode: 'badge', durationSeconds: 3 });
  });
});

describe('logout', () => {
  test('during a start it waits for the start, stops it and logs out after the stop', () => {
    const waiting = run(inPhase('connecting'), EVENTS.logoutPressed, { type: 'startSucceeded', at: 9 });
    expect(waiting.state.phase).toBe('finishing');
    expect(waiting.effects).toEqual([stop(0)]);
    expect(run(waiting.state, EVENTS.stopFailed)).toEqual({ state: waiting.state, effects: [LOGOUT] });
  });

  test('a start that fails while waiting shows its text and logs out', () => {
    const { state, effects } = run(inPhase('connecting'), EVENTS.logoutPressed, EVENTS.startFailed);
    expect(state).toMatchObject({ phase: 'idle', errorText: '已有录音在进行' });
    expect(effects).toEqual([LOGOUT]);
  });

  test('the stop of a running recording is not shown, only followed by the logout', () => {
    const { state, effects } = run(inPhase('recording'), EVENTS.logoutPressed, EVENTS.stopSucceeded);
    expect(state).toMatchObject({ phase: 'finishing', successText: null });
    expect(effects).toEqual([stop(1), LOGOUT]);
  });

  test('a second press logs out at once', () => {
    expect(run(inPhase('connecting'), EVENTS.logoutPressed, EVENTS.logoutPressed).effects).toEqual([LOGOUT]);
  });
});

describe('what the shell holds when the view is shown', () => {
  const AT = STARTED_AT + 60_000;
  const checking = (changes: Partial<RecorderState> = {}) =>
    inPhase('checking', { startedAt: null, firstPollUsed: false, ...changes });
  const answered = (status: RecordingStatus | null): RecorderEvent => ({ type: 'statusAnswered', status, at: AT });
  const STOPPING: RecordingStatus = { state: 'stopping', network_stalled: false, upload_failure: null, journal_failure: null };
  const stopped = (outcome: Partial<RecordingOutcome>): RecordingStatus => ({
    state: 'stopped',
    outcome: { recording_saved: false, recording_id: null, error: null, kept_locally: false, ...outcome },
  });

  test.each<[string, RecorderState, RecordingStatus | null, Partial<RecorderState>, RecorderEffect[]]>([
    ['nothing: idle as ever', checking(), { state: 'idle' }, { phase: 'idle', startedAt: null }, []],
    ['a shell that cannot tell: idle', checking(), null, { phase: 'idle' }, []],
    ['a held recording: its clock goes on from the real start', checking({ mode: 'badge' }), HELD, { phase: 'recording', mode: 'mic', startedAt: AT - 12_000, microphoneSilent: false }, []],
    ['a held recording not heard: the hint at once', checking(), { ...HELD, microphone_silent: true }, { phase: 'recording', microphoneSilent: true }, []],
    ['a held recording whose session ended meanwhile: collected at once', checking(), { ...HELD, ended: true }, { phase: 'finishing' }, [stop(12)]],
    ['a held recording whose end was told while asking: collected at once', checking({ endedWhileStarting: true }), HELD, { phase: 'finishing', endedWhileStarting: false }, [stop(12)]],
    ['a held recording waiting for the network: the hint at once', checking(), { ...HELD, network_stalled: true }, { phase: 'recording', networkStalled: true }, []],
    ['a held recording whose live upload gave up: said at once', checking(), { ...HELD, upload_failure: '' }, { phase: 'recording', uploadFailure: '' }, []],
    ['a held recording not kept on this machine: said at once', checking(), { ...HELD, journal_failure: '磁盘空间不足' }, { phase: 'recording', journalFailure: '磁盘空间不足' }, []],
    ['a pending stop: joined for its outcome', checking(), STOPPING, { phase: 'finishing', mode: 'mic', networkStalled: false }, [stop(0)]],
    ['a pending stop held up by the network: joined with the hint', checking(), { ...STOPPING, network_stalled: true }, { phase: 'finishing', networkStalled: true }, [stop(0)]],
    ['a start opening the microphone: still busy, asked again', checking({ mode: 'badge' }), { state: 'starting' }, { phase: 'checking', mode: 'mic' }, [{ type: 'askStatus' }]],
    ['a stop answered to the page before: saved', checking(), stopped({ recording_saved: true, recording_id: 5 }), { phase: 'done', mode: 'mic', successText: '已保存', errorText: null }, []],
    ['a stop answered to the page before: kept here', checking(), stopped({ kept_locally: true, error: '等待结束确认超时' }), { phase: 'done', successText: '已保存在本机，联网后自动上传', errorText: null }, []],
    ['a stop answered to the page before: failed', checking(), stopped({ error: '等待结束确认超时' }), { phase: 'done', errorText: '等待结束确认超时', successText: null }, []],
    ['a stop answered to the page before, after a logout press: logs out', checking({ leaving: true }), stopped({ recording_saved: true }), { phase: 'checking' }, [LOGOUT]],
    ['nothing, after a logout press: logs out', checking({ leaving: true }), { state: 'idle' }, { phase: 'idle' }, [LOGOUT]],
    ['a held recording, after a logout press: stopped first', checking({ leaving: true }), HELD, { phase: 'finishing' }, [stop(12)]],
  ])('%s', (_, state, status, expected, effects) => {
    const transition = step(state, answered(status));
    expect(transition.state).toMatchObject(expected);
    expect(transition.effects).toEqual(effects);
  });

  test('a taken-over recording stops like any other, and shows its outcome', () => {
    const { state, effects } = run(checking(), answered(HELD), { type: 'pressed', at: AT + 3_000 }, EVENTS.stopSucceeded);
    expect(effects).toEqual([stop(15)]);
    expect(state).toMatchObject({ phase: 'done', successText: '已保存' });
  });

  test('a joined stop shows the outcome of the stop it joined', () => {
    const timedOut = { recording_saved: false, recording_id: null, error: '等待结束确认超时' };
    const { state } = run(checking(), answered(STOPPING), { type: 'stopSucceeded', outcome: timedOut });
    expect(state).toMatchObject({ phase: 'done', errorText: '等待结束确认超时' });
  });

  test('the end notice told while asking is read with the answer', () => {
    const { state, effects } = run(checking(), { type: 'sessionEnded', at: AT }, answered(HELD));
    expect(state.phase).toBe('finishing');
    expect(effects).toEqual([stop(12)]);
  });

  test.each<[string, RecordingStatus, Partial<RecorderState>]>([
    ['records: taken over with its clock', HELD, { phase: 'recording', startedAt: AT - 12_000 }],
    ['has failed: idle, a press starts anew', { state: 'idle' }, { phase: 'idle' }],
  ])('a start another page made, asked again until it %s', (_, later, expected) => {
    const starting = answered({ state: 'starting' });
    const { state, effects } = run(checking(), starting, EVENTS.pressed, starting, answered(later));
    expect(effects).toEqual([{ type: 'askStatus' }, { type: 'askStatus' }]);
    expect(state).toMatchObject(expected);
  });

  test('presses, polls and mode choices before the answer do nothing', () => {
    const { state, effects } = run(checking(), EVENTS.pressed, EVENTS.polled, EVENTS.modeChosen, answered({ state: 'idle' }));
    expect(effects).toEqual([]);
    expect(state).toMatchObject({ phase: 'idle', mode: 'mic', firstPollUsed: false });
  });
});

describe('after the view was left', () => {
  const left = (phase: RecorderPhase) => run(inPhase(phase), EVENTS.left).state;

  test('a start that lands is stopped at once', () => {
    expect(run(left('connecting'), EVENTS.startSucceeded)).toEqual({ state: left('connecting'), effects: [stop(0)] });
  });

  test.each(
    Object.entries(EVENTS)
      .filter(([name]) => name !== 'shown')
      .flatMap(([name, event]) =>
        (['checking', 'idle', 'connecting', 'recording', 'finishing', 'done'] as const)
          .filter((phase) => !(name === 'startSucceeded' && phase === 'connecting'))
          .map((phase) => ({ name, phase, event })),
      ),
  )('$name in $phase changes nothing', ({ phase, event }) => {
    const state = left(phase);
    expect(step(state, event)).toEqual({ state, effects: [] });
  });

  test('showing it again takes events again', () => {
    expect(run(left('idle'), EVENTS.shown, EVENTS.pressed).state.phase).toBe('connecting');
  });
});
