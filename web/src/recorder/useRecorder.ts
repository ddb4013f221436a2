import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import {
  attachUpload,
  onJournalChanged,
  onMicrophoneHearing,
  onNetworkState,
  onRecordingEnded,
  onUploadLost,
  recordingStatus,
  startRecording,
  stopRecording,
  textOfFailure,
  type RecordingStatus,
} from '../bridge/bridge';
import {
  badgeApi,
  badgeRecordingAfter,
  createRealtimeSessionUrl,
  RequestTimedOutError,
  setLastMode,
  tryGetBadgeStatus,
  uploadAccount,
  type ModeDecision,
  type RecordingMode,
} from '../services';
import {
  initialRecorderState,
  step,
  type RecorderEffect,
  type RecorderEvent,
  type RecorderState,
} from './recorderMachine';
import { useBadgePoll } from './useBadgePoll';

type Dispatch = (event: RecorderEvent) => void;

function uploadFailureOf(status: RecordingStatus): string | null {
  return status.state === 'recording' || status.state === 'stopping' ? status.upload_failure : null;
}

function journalFailureOf(status: RecordingStatus): string | null {
  return status.state === 'recording' || status.state === 'stopping' ? status.journal_failure : null;
}

// A badge that records after a start whose answer timed out was started all the same: the
// view shows the recording, so that it can be stopped from here. Its clock goes on from the
// badge's own start when the badge tells it.
async function startBadge(): Promise<number> {
  try {
    await badgeApi.startMyRecording();
    return Date.now();
  } catch (failure) {
    const status = await badgeRecordingAfter(failure);
    if (!status) {
      throw failure;
    }
    return Date.now() - (status.recordingDurationSeconds ?? 0) * 1000;
  }
}

// Capture comes first: the microphone opens at the press and this machine keeps every second,
// while the live upload's session is created beside it. A session that cannot be created
// leaves the recording running on this machine alone; a start that fails leaves a session
// created meanwhile unused.
async function startMicrophone(dispatch: Dispatch): Promise<number> {
  const capture = startRecording(uploadAccount());
  const session = createRealtimeSessionUrl();
  // Its failure is handed on once capture runs; until then nobody waits for it.
  session.catch(() => undefined);
  await capture;
  session.then(
    (wsUrl) => attachUpload({ wsUrl }).catch(() => undefined),
    (failure: unknown) => {
      const text = textOfFailure(failure);
      dispatch({ type: 'uploadLost', text });
      attachUpload({ failure: text }).catch(() => undefined);
    },
  );
  return Date.now();
}

// A badge that still records after a stop whose answer timed out shows the recording again
// with the failure, so that the stop can be pressed once more. That unanswered stop may reach
// the badge after the badge was asked: a later stop then finds nothing to stop and fails,
// while the badge says it records no more, which is what the clinician asked for.
async function stopBadge(afterUnansweredStop: boolean): Promise<RecorderEvent> {
  try {
    await badgeApi.stopMyRecording();
    return { type: 'stopSucceeded', outcome: null };
  } catch (failure) {
    if (afterUnansweredStop && !(failure instanceof RequestTimedOutError)) {
      const status = await tryGetBadgeStatus();
      if (status && !status.isRecording) {
        return { type: 'stopSucceeded', outcome: null };
      }
    }
    if (await badgeRecordingAfter(failure)) {
      return { type: 'stopNotTaken', text: textOfFailure(failure) };
    }
    throw failure;
  }
}

/** Stops the recording and tells how it ended. */
async function stopIn(effect: Extract<RecorderEffect, { type: 'stop' }>): Promise<RecorderEvent> {
  try {
    if (effect.mode === 'badge') {
      return await stopBadge(effect.afterUnansweredStop === true);
    }
    return { type: 'stopSucceeded', outcome: await stopRecording(effect.durationSeconds) };
  } catch (failure) {
    return { type: 'stopFailed', text: textOfFailure(failure) };
  }
}

/** How long a start that another page made is left to open the microphone before asking again. */
export const STARTING_RECHECK_MS = 500;

function askStatus(dispatch: Dispatch) {
  recordingStatus().then(
    (status) => dispatch({ type: 'statusAnswered', status, at: Date.now() }),
    () => dispatch({ type: 'statusAnswered', status: null, at: Date.now() }),
  );
}

interface Runner {
  dispatch: Dispatch;
  logout: () => void;
  /** Runs `task` after `delayMs` unless the view is left first. */
  later: (task: () => void, delayMs: number) => void;
}

function run(effect: RecorderEffect, { dispatch, logout, later }: Runner) {
  switch (effect.type) {
    case 'start':
      (effect.mode === 'badge' ? startBadge() : startMicrophone(dispatch)).then(
        (at) => dispatch({ type: 'startSucceeded', at }),
        (failure: unknown) => dispatch({ type: 'startFailed', text: textOfFailure(failure) }),
      );
      break;
    case 'stop':
      void stopIn(effect).then(dispatch);
      break;
    case 'askStatus':
      later(() => askStatus(dispatch), STARTING_RECHECK_MS);
      break;
    case 'storeMode':
      setLastMode(effect.mode);
      break;
    case 'logout':
      logout();
      break;
  }
}

// The state lives here and only here: answers that arrive later must see the newest
// state at once, not the state of the rendering that sent the request.
function createMachine() {
  let state: RecorderState = initialRecorderState;
  let logout: () => void = () => undefined;
  const listeners = new Set<() => void>();
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const later = (task: () => void, delayMs: number) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      task();
    }, delayMs);
    timers.add(timer);
  };
  const dispatch: Dispatch = (event) => {
    const transition = step(state, event);
    if (transition.state !== state) {
      state = transition.state;
      listeners.forEach((listener) => listener());
    }
    transition.effects.forEach((effect) => run(effect, { dispatch, logout, later }));
  };
  return {
    dispatch,
    getState: () => state,
    /** Drops what was left to run later: the view is gone. */
    cancelPending() {
      timers.forEach((timer) => clearTimeout(timer));
      timers.clear();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    /** Sets what leaving the view for the login does. */
    setLogout(callback: () => void) {
      logout = callback;
    },
  };
}

/** The recorder view's state machine, wired to the clinic service, the shell and the badge poll. */
export function useRecorder(onLogout: () => void) {
  const [machine] = useState(createMachine);
  const state = useSyncExternalStore(machine.subscribe, machine.getState);
  const { dispatch } = machine;

  useEffect(() => machine.setLogout(onLogout), [machine, onLogout]);

  useEffect(() => {
    dispatch({ type: 'shown' });
    const stopListening = onRecordingEnded(() => dispatch({ type: 'sessionEnded', at: Date.now() }));
    const stopHearing = onMicrophoneHearing(
      () => dispatch({ type: 'microphoneSilent' }),
      () => dispatch({ type: 'microphoneSound' }),
    );
    const stopNetworkWatch = onNetworkState(
      () => dispatch({ type: 'networkStalled' }),
      () => dispatch({ type: 'networkRestored' }),
    );
    // These notices carry nothing: the native side tells what holds now.
    const stopUploadWatch = onUploadLost(() => {
      recordingStatus().then(
        (status) => dispatch({ type: 'uploadLost', text: uploadFailureOf(status) ?? '' }),
        () => dispatch({ type: 'uploadLost', text: '' }),
      );
    });
    const stopJournalWatch = onJournalChanged(() => {
      recordingStatus().then(
        (status) => dispatch({ type: 'journalChanged', failure: journalFailureOf(status) }),
        () => undefined,
      );
    });
    // First of all: this page may have replaced one that died while the native side held
    // its recording.
    askStatus(dispatch);
    return () => {
      stopListening();
      stopHearing();
      stopNetworkWatch();
      stopUploadWatch();
      stopJournalWatch();
      machine.cancelPending();
      dispatch({ type: 'left' });
    };
  }, [dispatch, machine]);

  useBadgePoll(
    useCallback((decision: ModeDecision) => dispatch({ type: 'polled', decision }), [dispatch]),
    state.phase === 'checking' ? 'waiting' : 'polling',
  );

  return {
    state,
    press: () => dispatch({ type: 'pressed', at: Date.now() }),
    chooseMode: (mode: RecordingMode) => dispatch({ type: 'modeChosen', mode }),
    logout: () => dispatch({ type: 'logoutPressed', at: Date.now() }),
  };
}
