import { getStoredEmployee, type RecordingMode } from '../services';
import { ElapsedClock } from './ElapsedClock';
import { nonEmpty, type RecorderState } from './recorderMachine';
import { useRecorder } from './useRecorder';
import { useWindowDrag } from './useWindowDrag';
import './RecorderView.css';

const MODE_LABELS: Record<RecordingMode, string> = { mic: '麦克风', badge: '工牌' };

const SILENT_MICROPHONE_TEXT = '未检测到声音，请检查麦克风';
const NETWORK_STALLED_TEXT = '网络中断，录音暂存中';

/**
 * The pill shows a failure, else, while recording or stopping, that the network holds the
 * audio back, else, while recording, that the microphone is not heard, else a success, else
 * who is logged in (or the mode).
 */
function statusOf({ errorText, successText, mode, phase, microphoneSilent, networkStalled }: RecorderState): {
  text: string;
  className: string;
} {
  if (nonEmpty(errorText)) {
    return { text: errorText, className: 'circle-footer error' };
  }
  if ((phase === 'recording' || phase === 'finishing') && networkStalled) {
    return { text: NETWORK_STALLED_TEXT, className: 'circle-footer error' };
  }
  if (phase === 'recording' && microphoneSilent) {
    return { text: SILENT_MICROPHONE_TEXT, className: 'circle-footer error' };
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

  return (
    <div className="circle-window" {...backgroundHandlers}>
      <button
        type="button"
        className={`circle-btn ${phase}`}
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
      <button type="button" className="logout-btn" title="退出当前账号" onClick={logout}>
        ⏻ 退出登录
      </button>
    </div>
  );
}
