import { useEffect, useId, useRef, useState, type HTMLAttributes } from 'react';
import {
  deleteKeptRecording,
  exportKeptRecording,
  resizeWindow,
  textOfFailure,
  type KeptRecording,
} from '../bridge/bridge';
import { formatElapsed } from '../recorder/formatElapsed';
import { ConfirmDialog } from './ConfirmDialog';
import { startedAtText, stateText } from './keptTexts';
import type { KeptRecordings } from './useKeptRecordings';
import './KeptRecordings.css';

/** The window's size while the list is shown; the recorder's own size comes back on closing. */
export const KEPT_LIST_WINDOW = { width: 300, height: 380 };

const DELETE_QUESTION = '删除后无法恢复，确定删除这条录音？';

interface Notice {
  text: string;
  failed: boolean;
}

export interface KeptRecordingsPanelProps {
  kept: KeptRecordings;
  /** The window size to go back to. */
  windowSize: { width: number; height: number };
  onClose: () => void;
  /** Pressing the header moves the window, as the view's background does. */
  dragHandlers: HTMLAttributes<HTMLElement>;
}

/** The kept recordings with what can be done to each: upload now, export, delete. */
export function KeptRecordingsPanel({ kept, windowSize, onClose, dragHandlers }: KeptRecordingsPanelProps) {
  const titleId = useId();
  const [notice, setNotice] = useState<Notice | null>(null);
  const [deleting, setDeleting] = useState<KeptRecording | null>(null);
  const closeButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    resizeWindow(KEPT_LIST_WINDOW);
    return () => resizeWindow(windowSize);
  }, [windowSize]);

  // The keyboard starts inside the list's window, not on the view it covers.
  useEffect(() => closeButton.current?.focus(), []);

  // Each action says how it went in the notice line; a new one replaces it.
  function runAction(action: () => Promise<string | null>) {
    setNotice(null);
    action().then(
      (text) => setNotice(text === null ? null : { text, failed: false }),
      (failure: unknown) => setNotice({ text: textOfFailure(failure), failed: true }),
    );
  }

  const uploadNow = (recording: KeptRecording) =>
    runAction(async () => {
      await kept.uploadNow(recording);
      return null;
    });

  const exportRecording = (recording: KeptRecording) =>
    runAction(async () => {
      const path = await exportKeptRecording(recording.id);
      return path === null ? null : `已导出：${path}`;
    });

  function confirmDelete() {
    const recording = deleting;
    setDeleting(null);
    if (recording) {
      runAction(async () => {
        await deleteKeptRecording(recording.id);
        kept.refresh();
        return null;
      });
    }
  }

  return (
    <section className="kept-panel" aria-labelledby={titleId}>
      <header className="kept-header" {...dragHandlers}>
        <h1 id={titleId} className="kept-title">
          待上传录音
        </h1>
        <button type="button" ref={closeButton} className="kept-close" onClick={onClose}>
          关闭
        </button>
      </header>
      {kept.recordings.length === 0 ? <p className="kept-empty">没有待上传的录音</p> : null}
      <ul className="kept-list" aria-labelledby={titleId}>
        {kept.recordings.map((recording) => (
          <li key={recording.id} className="kept-item">
            <div className="kept-facts">
              <span className="kept-time">{startedAtText(recording.started_at_ms)}</span>
              <span className="kept-duration">{formatElapsed(recording.duration_seconds)}</span>
            </div>
            <div className={recording.state === 'failed' ? 'kept-state failed' : 'kept-state'}>
              {stateText(recording)}
            </div>
            <div className="kept-actions">
              <button
                type="button"
                disabled={recording.state === 'uploading' || kept.starting.has(recording.id)}
                onClick={() => uploadNow(recording)}
              >
                立即上传
              </button>
              <button type="button" onClick={() => exportRecording(recording)}>
                导出
              </button>
              <button type="button" className="danger" onClick={() => setDeleting(recording)}>
                删除
              </button>
            </div>
          </li>
        ))}
      </ul>
      {/* Always there, so that what an action says is read out when it comes. */}
      <p role="status" className={notice?.failed ? 'kept-notice failed' : 'kept-notice'} title={notice?.text}>
        {notice?.text}
      </p>
      {deleting ? (
        <ConfirmDialog
          question={DELETE_QUESTION}
          confirmLabel="删除"
          onConfirm={confirmDelete}
          onCancel={() => setDeleting(null)}
        />
      ) : null}
    </section>
  );
}
