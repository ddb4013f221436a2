// The one place where the page talks to the native shell. The shell answers each
// posted message with a promise that resolves with the command's JSON result or
// rejects with the native failure text; it tells the page of a recording that ended
// by itself, and of a microphone that is no longer or again heard, with events on the
// window.

interface RecorderMessageHandler {
  postMessage(message: { command: string; payload: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { recorder?: RecorderMessageHandler } };
    __RECORDER_WINDOW_LABEL__?: string;
  }
}

const BRIDGE_MISSING_TEXT = '录音器原生接口不可用，请在录音器窗口中打开本页面';

/** The text of any failure: an error's message, or the rejected value itself as text. */
export function textOfFailure(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * Calls a native command. Rejects with the failure's plain text, because native
 * texts are shown to the user as they are.
 */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.recorder;
  if (!handler) {
    throw BRIDGE_MISSING_TEXT;
  }
  try {
    return (await handler.postMessage({ command, payload: args })) as T;
  } catch (failure) {
    throw textOfFailure(failure);
  }
}

/** What `stop_recording` answers: the end of the recording's upload session. */
export interface RecordingOutcome {
  recording_saved: boolean;
  recording_id: number | null;
  error: string | null;
  /** The service did not confirm it; the recording waits on this machine for a later upload. */
  kept_locally?: boolean;
}

/** Who is logged in where: the recording belongs to them and is uploaded later only for them. */
export interface UploadAccount {
  apiBase: string | null;
  employeeId: number | null;
}

/**
 * Starts capture for `account`: the microphone and this machine's copy of the audio. Answers
 * once capture runs; the live upload's address follows through `attachUpload`.
 */
export function startRecording(account: UploadAccount): Promise<unknown> {
  return invoke('start_recording', { ...account });
}

/**
 * Hands the running recording the address of its live upload, or the reason there is none: the
 * recording then goes on into this machine's copy alone.
 */
export function attachUpload(upload: { wsUrl: string } | { failure: string }): Promise<unknown> {
  return invoke('attach_upload', upload);
}

/** Ends the recording and waits for its upload session to end. */
export async function stopRecording(durationSeconds: number): Promise<RecordingOutcome> {
  return readOutcome(await invoke<unknown>('stop_recording', { durationSeconds }));
}

/** Tells the native side whose kept recordings it may upload; both null after a logout. */
export function setUploadAccount(account: UploadAccount): Promise<unknown> {
  return invoke('set_upload_account', { ...account });
}

/** What a recording that runs, or whose stop waits, has to tell besides its phase. */
export interface RecordingTroubles {
  /** Its service does not answer while its audio waits. */
  network_stalled: boolean;
  /** Why its live upload gave up (may be empty); null while the live upload goes on. */
  upload_failure: string | null;
  /** Why this machine's copy cannot be written; null while it can. */
  journal_failure: string | null;
}

/** What the native side holds when a page is loaded, as `recording_status` answers it. */
export type RecordingStatus =
  | { state: 'idle' }
  /** The microphone is being opened for a start that this page may not have made. */
  | { state: 'starting' }
  /**
   * `elapsed_seconds` since capture started; `ended` when its session has ended by itself;
   * `microphone_silent` while its microphone is not heard (the notice went to the page before).
   */
  | ({
      state: 'recording';
      elapsed_seconds: number;
      ended: boolean;
      microphone_silent: boolean;
    } & RecordingTroubles)
  /** A stop waits for its session; a further stop collects the same outcome. */
  | ({ state: 'stopping' } & RecordingTroubles)
  /** The outcome of a stop whose page went away before it came; handed out once. */
  | { state: 'stopped'; outcome: RecordingOutcome };

type Fields = Record<string, unknown>;

function fieldsOf(answer: unknown): Fields {
  return (typeof answer === 'object' && answer !== null ? answer : {}) as Fields;
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function readTroubles(fields: Fields): RecordingTroubles {
  return {
    network_stalled: fields.network_stalled === true,
    upload_failure: textOrNull(fields.upload_failure),
    journal_failure: textOrNull(fields.journal_failure),
  };
}

function readOutcome(answer: unknown): RecordingOutcome {
  const fields = fieldsOf(answer);
  const id = fields.recording_id;
  return {
    recording_saved: fields.recording_saved === true,
    recording_id: typeof id === 'number' ? id : null,
    error: textOrNull(fields.error),
    kept_locally: fields.kept_locally === true,
  };
}

function readRecordingStatus(answer: unknown): RecordingStatus {
  const fields = fieldsOf(answer);
  switch (fields.state) {
    case 'starting':
      return { state: 'starting' };
    case 'recording': {
      const elapsed = fields.elapsed_seconds;
      const elapsedSeconds = typeof elapsed === 'number' && Number.isFinite(elapsed) && elapsed > 0 ? elapsed : 0;
      return {
        state: 'recording',
        elapsed_seconds: elapsedSeconds,
        ended: fields.ended === true,
        microphone_silent: fields.microphone_silent === true,
        ...readTroubles(fields),
      };
    }
    case 'stopping':
      return { state: 'stopping', ...readTroubles(fields) };
    case 'stopped':
      return { state: 'stopped', outcome: readOutcome(fields.outcome) };
    default:
      return { state: 'idle' };
  }
}

/** Asks what the native side holds: a recording from before this page was loaded, say. */
export async function recordingStatus(): Promise<RecordingStatus> {
  return readRecordingStatus(await invoke<unknown>('recording_status'));
}

const RECORDING_ENDED_EVENT = 'tessam-recorder:recording-ended';

/**
 * Calls `listener` each time the shell reports that the running recording's upload
 * session ended by itself. Returns the function that stops listening.
 */
export function onRecordingEnded(listener: () => void): () => void {
  window.addEventListener(RECORDING_ENDED_EVENT, listener);
  return () => window.removeEventListener(RECORDING_ENDED_EVENT, listener);
}

const MICROPHONE_SILENT_EVENT = 'tessam-recorder:microphone-silent';
const MICROPHONE_SOUND_EVENT = 'tessam-recorder:microphone-sound';

/**
 * Calls `onSilent` when the shell stops hearing the running recording's microphone
 * (silence, or a stream that failed) and `onSound` when it hears it again. Returns the
 * function that stops listening.
 */
export function onMicrophoneHearing(onSilent: () => void, onSound: () => void): () => void {
  window.addEventListener(MICROPHONE_SILENT_EVENT, onSilent);
  window.addEventListener(MICROPHONE_SOUND_EVENT, onSound);
  return () => {
    window.removeEventListener(MICROPHONE_SILENT_EVENT, onSilent);
    window.removeEventListener(MICROPHONE_SOUND_EVENT, onSound);
  };
}

const NETWORK_STALLED_EVENT = 'tessam-recorder:network-stalled';
const NETWORK_RESTORED_EVENT = 'tessam-recorder:network-restored';

/**
 * Calls `onStalled` when the recording's service has stopped answering while its audio
 * waits, and `onRestored` when it answers again. Returns the function that stops listening.
 */
export function onNetworkState(onStalled: () => void, onRestored: () => void): () => void {
  window.addEventListener(NETWORK_STALLED_EVENT, onStalled);
  window.addEventListener(NETWORK_RESTORED_EVENT, onRestored);
  return () => {
    window.removeEventListener(NETWORK_STALLED_EVENT, onStalled);
    window.removeEventListener(NETWORK_RESTORED_EVENT, onRestored);
  };
}

/**
 * Calls `listener` for each of the shell's `events` (names after "tessam-recorder:"); the
 * events carry nothing, the page asks again. Returns the function that stops listening.
 */
function onEvents(events: readonly string[], listener: () => void): () => void {
  const names = events.map((event) => `tessam-recorder:${event}`);
  names.forEach((name) => window.addEventListener(name, listener));
  return () => names.forEach((name) => window.removeEventListener(name, listener));
}

/** Calls `listener` when the running recording's live upload has given up; capture goes on. */
export function onUploadLost(listener: () => void): () => void {
  return onEvents(['upload-lost'], listener);
}

/** Calls `listener` when this machine's copy of the recording fails to be written, or is again. */
export function onJournalChanged(listener: () => void): () => void {
  return onEvents(['journal-failed', 'journal-restored'], listener);
}

/** Calls `listener` when the kept recordings, or an upload's progress, changed. */
export function onKeptRecordingsChanged(listener: () => void): () => void {
  return onEvents(['kept-recordings-changed'], listener);
}

/** A recording kept on this machine until the service confirms it. */
export interface KeptRecording {
  id: string;
  started_at_ms: number;
  duration_seconds: number;
  state: 'waiting' | 'uploading' | 'failed';
  /** 0–100 while uploading. */
  progress: number;
  /** Why the last upload failed. */
  reason: string | null;
  /** Sent with every creation of its session, so that a retry finds the same encounter. */
  client_request_id: string;
  /** The native side wants the page to create its session now. */
  due: boolean;
}

const KEPT_STATES: readonly KeptRecording['state'][] = ['waiting', 'uploading', 'failed'];

function finiteOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function readKeptRecording(answer: unknown): KeptRecording | null {
  const fields = fieldsOf(answer);
  if (typeof fields.id !== 'string' || fields.id === '') {
    return null;
  }
  const state = KEPT_STATES.find((known) => known === fields.state) ?? 'waiting';
  return {
    id: fields.id,
    started_at_ms: finiteOr(fields.started_at_ms, 0),
    duration_seconds: Math.max(0, finiteOr(fields.duration_seconds, 0)),
    state,
    progress: Math.min(100, Math.max(0, Math.round(finiteOr(fields.progress, 0)))),
    reason: textOrNull(fields.reason),
    client_request_id: typeof fields.client_request_id === 'string' ? fields.client_request_id : '',
    due: fields.due === true,
  };
}

/** The logged-in account's kept recordings, oldest first. */
export async function keptRecordings(): Promise<KeptRecording[]> {
  const answer = await invoke<unknown>('kept_recordings');
  if (!Array.isArray(answer)) {
    return [];
  }
  return answer.map(readKeptRecording).filter((kept): kept is KeptRecording => kept !== null);
}

/** Starts the later upload of a kept recording to its new session's address. */
export function uploadKeptRecording(id: string, wsUrl: string): Promise<unknown> {
  return invoke('upload_kept_recording', { id, wsUrl });
}

/** Tells the native side that the kept recording's session could not be created, and why. */
export function keptUploadFailed(id: string, failure: string): Promise<unknown> {
  return invoke('kept_upload_failed', { id, failure });
}

/** Writes a kept recording as a WAV file where the user chooses; null when cancelled. */
export async function exportKeptRecording(id: string): Promise<string | null> {
  return textOrNull(await invoke<unknown>('export_kept_recording', { id }));
}

/** Deletes a kept recording for good. */
export function deleteKeptRecording(id: string): Promise<unknown> {
  return invoke('delete_kept_recording', { id });
}

/** Sets the window's inner size in logical pixels; a window that keeps its size is still usable. */
export function resizeWindow(size: { width: number; height: number }): void {
  invoke('resize_window', size).catch(() => undefined);
}

/** Starts an operating-system move of the page's own window. */
export function startDragging(): Promise<void> {
  const label = window.__RECORDER_WINDOW_LABEL__ ?? 'main';
  return invoke<void>('plugin:window|start_dragging', { label });
}
