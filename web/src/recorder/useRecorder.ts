import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import {
  onMicrophoneHearing,
  onNetworkState,
  onRecordingEnded,
  recordingStatus,
  startRecording,
  stopRecording,
  textOfFailure,
} from '../bridge/bridge';
import {
  badgeApi,
  badgeRecordingAfter,
  buildRealtimeWsUrl,
  realtimeApi,
  setLastMode,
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

/** Starts a recording and resolves with the wall-clock time at which it started. */
async function startIn(mode: RecordingMode): Promise<number> {
  if (mode === 'badge') {
    return startBadge();
  }
  const session = await realtimeApi.start();
  if (!session.encounterId) {
    throw new Error('无法创建接诊会话');
  }
  await startRecording(buildRealtimeWsUrl(session.encounterId));
  return Date.now();
}

// A badge that still records after a stop whose answer timed out shows the recording again
// with the failure, so that the stop can be pressed once more.
async function stopBadge(): Promise<RecorderEvent> {
  try {
    await badgeApi.stopMyRecording();
    return { type: 'stopSucceeded', outcome: null };
  } catch (failure) {
    if (await badgeRecordingAfter(failure)) {
      return { type: 'stopNotTaken', text: textOfFailure(failure) };
    }
    throw failure;
  }
}

/** Stops the recording and tells how it ended. */
async function stopIn(mode: RecordingMode, durationSeconds: number): Promise<RecorderEvent> {
  try {
    if (mode === 'badge') {
      return await stopBadge();
    }
    return { type: 'stopSucceeded', outcome: await stopRecording(durationSeconds) };
  } catch (failure) {
    return { type: 'stopFailed', text: textOfFailure(failure) };
  }
}

function run(effect: RecorderEffect, dispatch: Dispatch, logout: () => void) {
  switch (effect.type) {
    case 'start':
      startIn(effect.mode).then(
        (at) => dispatch({ type: 'startSucceeded', at }),
        (failure: unknown) => dispatch({ type: 'startFailed', text: textOfFailure(failure) }),
      );
      break;
    case 'stop':
      void stopIn(effect.mode, effect.durationSeconds).then(dispatch);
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
  const dispatch: Dispatch = (event) => {
    const transition = step(state, event);
    if (transition.state !== state) {
      state = transition.state;
      listeners.forEach((listener) => listener());
    }
    transition.effects.forEach((effect) => run(effect, dispatch, logout));
  };
  return {
    dispatch,
    getState: () => state,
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
    // First of all: this page may have replaced one that died while the native side held
    // its recording.
    recordingStatus().then(
      (status) => dispatch({ type: 'statusAnswered', status, at: Date.now() }),
      () => dispatch({ type: 'statusAnswered', status: null, at: Date.now() }),
    );
    return () => {
      stopListening();
      stopHearing();
      stopNetworkWatch();
      dispatch({ type: 'left' });
    };
  }, [dispatch]);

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
