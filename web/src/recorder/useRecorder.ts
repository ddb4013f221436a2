import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import {
  onMicrophoneHearing,
  onNetworkState,
  onRecordingEnded,
  recordingStatus,
  startRecording,
  stopRecording,
  textOfFailure,
  type RecordingOutcome,
} from '../bridge/bridge';
import { badgeApi, buildRealtimeWsUrl, realtimeApi, setLastMode, type ModeDecision, type RecordingMode } from '../services';
import {
  initialRecorderState,
  step,
  type RecorderEffect,
  type RecorderEvent,
  type RecorderState,
} from './recorderMachine';
import { useBadgePoll } from './useBadgePoll';

type Dispatch = (event: RecorderEvent) => void;

async function startIn(mode: RecordingMode): Promise<void> {
  if (mode === 'badge') {
    await badgeApi.startMyRecording();
    return;
  }
  const session = await realtimeApi.start();
  if (!session.encounterId) {
    throw new Error('无法创建接诊会话');
  }
  await startRecording(buildRealtimeWsUrl(session.encounterId));
}

async function stopIn(mode: RecordingMode, durationSeconds: number): Promise<RecordingOutcome | null> {
  if (mode === 'badge') {
    await badgeApi.stopMyRecording();
    return null;
  }
  return stopRecording(durationSeconds);
}

function run(effect: RecorderEffect, dispatch: Dispatch, logout: () => void) {
  switch (effect.type) {
    case 'start':
      startIn(effect.mode).then(
        () => dispatch({ type: 'startSucceeded', at: Date.now() }),
        (failure: unknown) => dispatch({ type: 'startFailed', text: textOfFailure(failure) }),
      );
      break;
    case 'stop':
      stopIn(effect.mode, effect.durationSeconds).then(
        (outcome) => dispatch({ type: 'stopSucceeded', outcome }),
        (failure: unknown) => dispatch({ type: 'stopFailed', text: textOfFailure(failure) }),
      );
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
