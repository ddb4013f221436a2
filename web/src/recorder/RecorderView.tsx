import { useEffect, useRef, useState } from 'react';
import { KeptRecordingsPanel } from '../kept/KeptRecordingsPanel';
import { pendingText } from '../kept/keptTexts';
import { useKeptRecordings } from '../kept/useKeptRecordings';
import { getStoredEmployee, type RecordingMode } from '../services';
import { ElapsedClock } from './ElapsedClock';
import { nonEmpty, type RecorderState } from './recorderMachine';
import { useRecorder } from './useRecorder';
import { useWindowDrag } from './useWindowDrag';
import './RecorderView.css';

const MODE_LABELS: Record<RecordingMode, string> = { mic: '麦克风', badge: '工牌' };

/** The window's size while the recorder view is shown. */
export const RECORDER_WINDOW = { width: 180, height: 290 };

const SILENT_MICROPHONE_TEXT = '未检测到声音，请检查麦克风';
const NETWORK_STALLED_TEXT = '网络中断，录音暂存中';
const UPLOAD_LOST_TEXT = '网络中断，录音保存在本机';

/** The live upload gave up: said with its own reason where there is one. */
function uploadLostText(failure: string): string {
  return nonEmpty(failure) ? `${failure}，录音保存在本机` : UPLOAD_LOST_TEXT;
}

/**
 * The pill keeps one line, so one thing is said at a time, the most pressing first: a failure;
 * then, while recording or stopping, that this machine's copy cannot be written (the only
 * thing that can lose audio), that the live upload gave up, that the network holds the audio
 * back; then, while recording, that the microphone is not heard; then a success; else who is
 * logged in (or the mode).
 */
function statusOf(state: RecorderState): { text: string; className: string } {
  const { errorText, successText, mode, phase, microphoneSilent, networkStalled, uploadFailure, journalFailure } =
    state;
  const held = phase === 'recording' || phase === 'finishing';
  const warning = (text: string) => ({ text, className: 'circle-footer error' });
  if (nonEmpty(errorText)) {
    return warning(errorText);
  }
  if (held && journalFailure !== null) {
    return warning(`本机暂存失败：${journalFailure}`);
  }
  if (held && uploadFailure !== null) {
    return warning(uploadLostText(uploadFailure));
  }
  if (held && networkStalled) {
    return warning(NETWORK_STALLED_TEXT);
  }
  if (phase === 'recording' && microphoneSilent) {
    return warning(SILENT_MICROPHONE_TEXT);
  }
  if (nonEmpty(successText)) {
    return { text: successText, className: 'circle-footer success' };
  }
  const employee = getStoredEmployee();
  const identity = [employee?.name, employee?.departmentName].filter(nonEmpty);
  return { text: identity.length > 0 ? identity.join(' · ') : MODE_LABELS[mode], className: 'circle-footer' };
}

export interface RecorderViewProps {
  onLogout: () => void;
}

export function RecorderView({ onLogout }: RecorderViewProps) {
  const { state, press, chooseMode, logout } = useRecorder(onLogout);
  const { phase, mode, badgeUsable, hint } = state;
  const { backgroundHandlers, buttonHandlers } = useWindowDrag(press);

  const busy = phase === 'checking' || phase === 'connecting' || phase === 'finishing';
  const status = statusOf(state);
  // Kept recordings are looked after only while no recording is being made.
  const between = phase === 'idle' || phase === 'done';
  const kept = useKeptRecordings(between);
  const [listShown, setListShown] = useState(false);
  const pendingLine = useRef<HTMLButtonElement>(null);
  const listWasShown = useRef(false);

  // Back from the list, the keyboard goes on where it left.
  useEffect(() => {
    if (!listShown && listWasShown.current) {
      pendingLine.current?.focus();
    }
    listWasShown.current = listShown;
  }, [listShown]);

  if (listShown) {
    return (
      <KeptRecordingsPanel
        kept={kept}
        windowSize={RECORDER_WINDOW}
        onClose={() => setListShown(false)}
        dragHandlers={backgroundHandlers}
      />
    );
  }
  // Asking the native side looks like connecting: it may be a start that another page made.
  const look = phase === 'checking' ? 'connecting' : phase;

  return (
    <div className="circle-window" {...backgroundHandlers}>
      <button
        type="button"
        className={`circle-btn ${look}`}
        disabled={busy}
        title={busy ? '请稍候' : MODE_LABELS[mode]}
        {...buttonHandlers}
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
            <ElapsedClock since={state.startedAt} />
          </>
        ) : null}
        {phase === 'done' ? <span className="circle-check">✓</span> : null}
      </button>
      <div className={status.className} title={status.text}>
        {status.text}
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
      {between && kept.recordings.length > 0 ? (
        <button type="button" ref={pendingLine} className="kept-line" onClick={() => setListShown(true)}>
          {pendingText(kept.recordings)}
        </button>
      ) : null}
      <button type="button" className="logout-btn" title="退出当前账号" onClick={logout}>
        ⏻ 退出登录
      </button>
    </div>
  );
}
