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
}

/** Starts capture and the upload session to `wsUrl`; answers once both run. */
export function startRecording(wsUrl: string): Promise<unknown> {
  return invoke('start_recording', { wsUrl });
}

/** Ends the recording and waits for its upload session to end. */
export function stopRecording(durationSeconds: number): Promise<RecordingOutcome> {
  return invoke<RecordingOutcome>('stop_recording', { durationSeconds });
}

/** What the native side holds when a page is loaded, as `recording_status` answers it. */
export type RecordingStatus =
  | { state: 'idle' }
  /**
   * `elapsed_seconds` since capture started; `ended` when its session has ended by itself;
   * `microphone_silent` while its microphone is not heard (the notice went to the page before);
   * `network_stalled` while its audio waits for a service that does not answer.
   */
  | {
      state: 'recording';
      elapsed_seconds: number;
      ended: boolean;
      microphone_silent: boolean;
      network_stalled: boolean;
    }
  /** A stop waits for its session; a further stop collects the same outcome. */
  | { state: 'stopping'; network_stalled: boolean };

function readRecordingStatus(answer: unknown): RecordingStatus {
  const fields = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  if (fields.state === 'recording') {
    const elapsed = fields.elapsed_seconds;
    const elapsedSeconds = typeof elapsed === 'number' && Number.isFinite(elapsed) && elapsed > 0 ? elapsed : 0;
    return {
      state: 'recording',
      elapsed_seconds: elapsedSeconds,
      ended: fields.ended === true,
      microphone_silent: fields.microphone_silent === true,
      network_stalled: fields.network_stalled === true,
    };
  }
  if (fields.state === 'stopping') {
    return { state: 'stopping', network_stalled: fields.network_stalled === true };
  }
  return { state: 'idle' };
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

/** Starts an operating-system move of the page's own window. */
export function startDragging(): Promise<void> {
  const label = window.__RECORDER_WINDOW_LABEL__ ?? 'main';
  return invoke<void>('plugin:window|start_dragging', { label });
}
