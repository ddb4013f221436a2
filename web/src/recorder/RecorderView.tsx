import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { failureText, invoke, onRecordingEnded, startDragging } from '../bridge/bridge';
import {
  badgeApi,
  buildRealtimeWsUrl,
  decideRecordingMode,
  getLastMode,
  getStoredEmployee,
  realtimeApi,
  setLastMode,
  tryGetBadgeStatus,
  type RecordingMode,
} from '../services';
import { formatElapsed } from './formatElapsed';
import './RecorderView.css';

export type RecorderPhase = 'idle' | 'connecting' | 'recording' | 'finishing' | 'done';

/** What the native `stop_recording` command answers. */
interface RecordingOutcome {
  recording_saved: boolean;
  recording_id: number | null;
  error: string | null;
}

interface PressOrigin {
  x: number;
  y: number;
  moved: boolean;
}

const BADGE_POLL_INTERVAL_MS = 30_000;
const ELAPSED_TICK_MS = 1_000;
const DRAG_THRESHOLD_PX = 4;

const MODE_LABELS: Record<RecordingMode, string> = { mic: '麦克风', badge: '工牌' };

function nonEmpty(text: string | null | undefined): text is string {
  return typeof text === 'string' && text !== '';
}

/** Whole seconds from the start to now, halves rounded up, never negative. */
function durationSecondsSince(startedAt: number | null): number {
  if (startedAt === null) {
    return 0;
  }
  return Math.max(0, Math.round((Date.now() - startedAt) / 1000));
}

function dragWindow() {
  startDragging().catch(() => undefined);
}

export interface RecorderViewProps {
  onLogout: () => void;
}

export function RecorderView({ onLogout }: RecorderViewProps) {
  const [mode, setMode] = useState<RecordingMode>('mic');
  const [badgeUsable, setBadgeUsable] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const [phase, setPhase] = useState<RecorderPhase>('idle');
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [successText, setSuccessText] = useState<string | null>(null);

  // Answers that arrive later must act on the latest phase and mode, not on the
  // values of the rendering that sent the request; these refs hold them.
  const phaseRef = useRef<RecorderPhase>('idle');
  const modeRef = useRef<RecordingMode>('mic');
  const shown = useRef(false);
  const firstPollUsed = useRef(false);
  const startedAt = useRef<number | null>(null);
  const pressOrigin = useRef<PressOrigin | null>(null);
  const elapsedTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const startUnderWay = useRef<Promise<void> | null>(null);
  const leaving = useRef(false);
  // The shell reported the end of the session while its start was still being answered.
  const endedWhileStarting = useRef(false);
  const recordingEnded = useRef<() => void>(() => undefined);

  const changePhase = useCallback((next: RecorderPhase) => {
    phaseRef.current = next;
    setPhase(next);
  }, []);

  const changeMode = useCallback((next: RecordingMode) => {
    modeRef.current = next;
    setMode(next);
  }, []);

  const stopElapsedTimer = useCallback(() => {
    if (elapsedTimer.current !== null) {
      clearInterval(elapsedTimer.current);
      elapsedTimer.current = null;
    }
  }, []);

  const startElapsedTimer = useCallback(() => {
    stopElapsedTimer();
    elapsedTimer.current = setInterval(() => {
      // The wall clock is read at each tick so late ticks do not add up.
      const started = startedAt.current ?? Date.now();
      setElapsedSeconds(Math.max(0, Math.floor((Date.now() - started) / 1000)));
    }, ELAPSED_TICK_MS);
  }, [stopElapsedTimer]);

  const pollBadgeStatus = useCallback(async () => {
    try {
      const status = await tryGetBadgeStatus();
      if (!shown.current) {
        return;
      }
      const decision = decideRecordingMode(status, getLastMode());
      setBadgeUsable(decision.badgeUsable);
      if (phaseRef.current !== 'idle') {
        return;
      }
      if (!firstPollUsed.current) {
        firstPollUsed.current = true;
        changeMode(decision.mode);
        setHint(decision.reason ?? null);
        return;
      }
      if (decision.badgeUsable) {
        setHint(null);
        return;
      }
      if (modeRef.current === 'badge') {
        setHint(decision.reason ?? '工牌不可用，已切换麦克风');
        changeMode('mic');
      }
    } catch {
      // A poll never shows a failure; the next one tries again.
    }
  }, [changeMode]);

  useEffect(() => {
    shown.current = true;
    void pollBadgeStatus();
    const pollTimer = setInterval(() => void pollBadgeStatus(), BADGE_POLL_INTERVAL_MS);
    return () => {
      shown.current = false;
      clearInterval(pollTimer);
      stopElapsedTimer();
    };
  }, [pollBadgeStatus, stopElapsedTimer]);

  async function stopRecordingOf(recordingMode: RecordingMode): Promise<RecordingOutcome | null> {
    if (recordingMode === 'mic') {
      return invoke<RecordingOutcome>('stop_recording', {
        durationSeconds: durationSecondsSince(startedAt.current),
      });
    }
    await badgeApi.stopMyRecording();
    return null;
  }

  async function beginRecording() {
    setErrorText(null);
    setSuccessText(null);
    changePhase('connecting');
    endedWhileStarting.current = false;
    const recordingMode = modeRef.current;
    try {
      if (recordingMode === 'mic') {
        const session = await realtimeApi.start();
        if (!session.encounterId) {
          throw new Error('无法创建接诊会话');
        }
        const wsUrl = buildRealtimeWsUrl(session.encounterId);
        await invoke('start_recording', { wsUrl });
      } else {
        await badgeApi.startMyRecording();
      }
    } catch (failure) {
      setErrorText(failureText(failure));
      changePhase('idle');
      return;
    }
    startedAt.current = Date.now();
    if (!shown.current) {
      // Nobody can press stop once the view is gone, so a start that lands after
      // leaving is ended at once rather than left running on the native side.
      stopRecordingOf(recordingMode).catch(() => undefined);
      return;
    }
    setElapsedSeconds(0);
    startElapsedTimer();
    changePhase('recording');
    if (endedWhileStarting.current) {
      endedWhileStarting.current = false;
      void finishRecording();
    }
  }

  async function finishRecording() {
    changePhase('finishing');
    stopElapsedTimer();
    try {
      const outcome = await stopRecordingOf(modeRef.current);
      if (modeRef.current === 'badge') {
        setSuccessText('已停止');
      } else if (outcome?.recording_saved === true) {
        setSuccessText('已保存');
      } else {
        setErrorText(nonEmpty(outcome?.error) ? outcome.error : '保存未确认');
      }
      changePhase('done');
    } catch (failure) {
      setErrorText(failureText(failure));
      changePhase('idle');
    }
  }

  // A session that ended by itself is collected as if stop had been pressed now; the
  // notice means nothing outside a microphone recording of this view.
  recordingEnded.current = () => {
    if (modeRef.current !== 'mic') {
      return;
    }
    if (phaseRef.current === 'recording') {
      void finishRecording();
    } else if (phaseRef.current === 'connecting') {
      endedWhileStarting.current = true;
    }
  };

  useEffect(() => onRecordingEnded(() => recordingEnded.current()), []);

  function handleCircleClick() {
    switch (phaseRef.current) {
      case 'idle': {
        const start = beginRecording();
        startUnderWay.current = start;
        void start.finally(() => {
          if (startUnderWay.current === start) {
            startUnderWay.current = null;
          }
        });
        break;
      }
      case 'recording':
        void finishRecording();
        break;
      case 'done':
        changePhase('idle');
        setSuccessText(null);
        setErrorText(null);
        setElapsedSeconds(0);
        break;
      default:
        break;
    }
  }

  function chooseMode(next: RecordingMode) {
    if (phaseRef.current !== 'idle') {
      return;
    }
    changeMode(next);
    setLastMode(next);
    setHint(null);
  }

  // Logging out first ends a recording that runs or is being started, so the native
  // side is never left holding a recording that nobody can stop. A second press
  // while that is under way logs out at once.
  async function handleLogout() {
    if (leaving.current) {
      onLogout();
      return;
    }
    leaving.current = true;
    try {
      if (phaseRef.current === 'connecting' && startUnderWay.current) {
        await startUnderWay.current;
      }
      if (phaseRef.current === 'recording') {
        changePhase('finishing');
        stopElapsedTimer();
        await stopRecordingOf(modeRef.current).catch(() => undefined);
      }
    } finally {
      if (shown.current) {
        onLogout();
      }
    }
  }

  function handleBackgroundMouseDown(event: MouseEvent<HTMLDivElement>) {
    if (event.button !== 0 || (event.target as Element).closest('button')) {
      return;
    }
    event.preventDefault();
    dragWindow();
  }

  function handleButtonMouseDown(event: MouseEvent<HTMLButtonElement>) {
    if (event.button === 0) {
      pressOrigin.current = { x: event.clientX, y: event.clientY, moved: false };
    }
  }

  function handleButtonMouseMove(event: MouseEvent<HTMLButtonElement>) {
    const origin = pressOrigin.current;
    if (!origin || origin.moved) {
      return;
    }
    const farEnough =
      Math.abs(event.clientX - origin.x) > DRAG_THRESHOLD_PX || Math.abs(event.clientY - origin.y) > DRAG_THRESHOLD_PX;
    if (farEnough) {
      origin.moved = true;
      dragWindow();
    }
  }

  function handleButtonClick() {
    const origin = pressOrigin.current;
    pressOrigin.current = null;
    if (origin?.moved) {
      return;
    }
    handleCircleClick();
  }

  const modeLabel = MODE_LABELS[mode];
  const busy = phase === 'connecting' || phase === 'finishing';
  const employee = getStoredEmployee();
  const identityParts = [employee?.name, employee?.departmentName].filter(nonEmpty);
  const identityText = identityParts.length > 0 ? identityParts.join(' · ') : modeLabel;
  let statusText = identityText;
  let statusClass = 'circle-footer';
  if (nonEmpty(errorText)) {
    statusText = errorText;
    statusClass = 'circle-footer error';
  } else if (nonEmpty(successText)) {
    statusText = successText;
    statusClass = 'circle-footer success';
  }

  return (
    <div className="circle-window" onMouseDown={handleBackgroundMouseDown}>
      <button
        type="button"
        className={`circle-btn ${phase}`}
        disabled={busy}
        title={busy ? '请稍候' : modeLabel}
        onMouseDown={handleButtonMouseDown}
        onMouseMove={handleButtonMouseMove}
        onClick={handleButtonClick}
      >
        {phase === 'idle' ? (
          <>
            <span className="circle-dot" />
            <span className="circle-label">录音</span>
          </>
        ) : null}
        {busy ? <span className="circle-label">···</span> : null}
        {phase === 'recording' ? (
          <>
            <span className="circle-stop" />
            <span className="circle-time">{formatElapsed(elapsedSeconds)}</span>
          </>
        ) : null}
        {phase === 'done' ? <span className="circle-check">✓</span> : null}
      </button>
      <div className={statusClass} title={statusText}>
        {statusText}
      </div>
      {badgeUsable ? (
        <div className="mode-switch" title="选择录音方式">
          {(['mic', 'badge'] as const).map((option) => (
            <button
              key={option}
              type="button"
              className={option === mode ? 'active' : undefined}
              disabled={phase !== 'idle'}
              onClick={() => chooseMode(option)}
            >
              <span className="mode-check">{option === mode ? '✓' : ''}</span>
              {MODE_LABELS[option]}
            </button>
          ))}
        </div>
      ) : null}
      {hint && phase === 'idle' ? (
        <div className="circle-hint" title={hint}>
          {hint}
        </div>
      ) : null}
      <button type="button" className="logout-btn" title="退出当前账号" onClick={() => void handleLogout()}>
        ⏻ 退出登录
      </button>
    </div>
  );
}
