import { describe, expect, test, vi } from 'vitest';
import { invoke, keptRecordings, recordingStatus, startDragging } from './bridge';

function installHandler(postMessage: (message: unknown) => Promise<unknown>) {
  const spy = vi.fn(postMessage);
  window.webkit = { messageHandlers: { recorder: { postMessage: spy } } };
  return spy;
}

describe('invoke', () => {
  test('posts the command with its arguments and resolves with the result', async () => {
    const spy = installHandler(async () => ({ recording_saved: true }));
    await expect(invoke('stop_recording', { durationSeconds: 3 })).resolves.toEqual({ recording_saved: true });
    expect(spy).toHaveBeenCalledWith({ command: 'stop_recording', payload: { durationSeconds: 3 } });
  });

  test('sends an empty argument object when none is given', async () => {
    const spy = installHandler(async () => null);
    await invoke('resize_window');
    expect(spy).toHaveBeenCalledWith({ command: 'resize_window', payload: {} });
  });

  test.each([
    ['a plain text', '已有录音在进行', '已有录音在进行'],
    ['an Error', new Error('没有检测到麦克风设备'), '没有检测到麦克风设备'],
    ['a number', 42, '42'],
  ])('rejects with the plain text when the shell rejects with %s', async (_, rejection, expected) => {
    installHandler(() => Promise.reject(rejection));
    await expect(invoke('start_recording', { wsUrl: 'ws://x' })).rejects.toBe(expected);
  });

  test('rejects with a text when the page runs outside the shell', async () => {
    const failure = await invoke('resize_window').catch((text: unknown) => text);
    expect(typeof failure).toBe('string');
    expect(failure).not.toBe('');
  });
});

describe('startDragging', () => {
  test.each([
    [undefined, 'main'],
    ['other', 'other'],
  ])('names the window label %s as %s', async (injected, label) => {
    const spy = installHandler(async () => null);
    window.__RECORDER_WINDOW_LABEL__ = injected;
    await startDragging();
    expect(spy).toHaveBeenCalledWith({ command: 'plugin:window|start_dragging', payload: { label } });
  });
});

describe('recordingStatus', () => {
  const NOTHING_WRONG = { network_stalled: false, upload_failure: null, journal_failure: null };
  const recording = (fields: Record<string, unknown>) => ({
    state: 'recording',
    ended: false,
    microphone_silent: false,
    ...NOTHING_WRONG,
    ...fields,
  });
  const outcome = (fields: Record<string, unknown>) => ({
    recording_saved: false,
    recording_id: null,
    error: null,
    kept_locally: false,
    ...fields,
  });

  test.each<[string, unknown, unknown]>([
    ['idle', { state: 'idle' }, { state: 'idle' }],
    ['a start opening the microphone', { state: 'starting' }, { state: 'starting' }],
    ['a recording', { state: 'recording', elapsed_seconds: 12 }, recording({ elapsed_seconds: 12 })],
    ['an ended recording', { state: 'recording', elapsed_seconds: 3, ended: true }, recording({ elapsed_seconds: 3, ended: true })],
    ['a recording not heard', { state: 'recording', elapsed_seconds: 30, microphone_silent: true }, recording({ elapsed_seconds: 30, microphone_silent: true })],
    ['a recording without a usable time', { state: 'recording', elapsed_seconds: '12' }, recording({ elapsed_seconds: 0 })],
    ['a recording with a negative time', { state: 'recording', elapsed_seconds: -4 }, recording({ elapsed_seconds: 0 })],
    ['a recording whose service does not answer', { state: 'recording', elapsed_seconds: 40, network_stalled: true }, recording({ elapsed_seconds: 40, network_stalled: true })],
    [
      'a recording whose live upload gave up and whose copy cannot be written',
      { state: 'recording', elapsed_seconds: 5, upload_failure: '', journal_failure: '磁盘空间不足' },
      recording({ elapsed_seconds: 5, upload_failure: '', journal_failure: '磁盘空间不足' }),
    ],
    ['failures that are not texts', { state: 'recording', elapsed_seconds: 5, upload_failure: 1, journal_failure: true }, recording({ elapsed_seconds: 5 })],
    ['a pending stop', { state: 'stopping' }, { state: 'stopping', ...NOTHING_WRONG }],
    ['a pending stop held up by the network', { state: 'stopping', network_stalled: true }, { state: 'stopping', ...NOTHING_WRONG, network_stalled: true }],
    ['a pending stop whose live upload gave up', { state: 'stopping', upload_failure: 'x' }, { state: 'stopping', ...NOTHING_WRONG, upload_failure: 'x' }],
    ['a network flag that is not true', { state: 'stopping', network_stalled: 'yes' }, { state: 'stopping', ...NOTHING_WRONG }],
    [
      'a held outcome, saved',
      { state: 'stopped', outcome: { recording_saved: true, recording_id: 9, error: null, kept_locally: false } },
      { state: 'stopped', outcome: outcome({ recording_saved: true, recording_id: 9 }) },
    ],
    [
      'a held outcome, kept',
      { state: 'stopped', outcome: { recording_saved: false, recording_id: null, error: '等待结束确认超时', kept_locally: true } },
      { state: 'stopped', outcome: outcome({ error: '等待结束确认超时', kept_locally: true }) },
    ],
    ['a held outcome that is missing', { state: 'stopped' }, { state: 'stopped', outcome: outcome({}) }],
    ['an unknown state', { state: 'paused' }, { state: 'idle' }],
    ['no object', null, { state: 'idle' }],
  ])('reads %s', async (_, answer, expected) => {
    const spy = installHandler(async () => answer);
    await expect(recordingStatus()).resolves.toEqual(expected);
    expect(spy).toHaveBeenCalledWith({ command: 'recording_status', payload: {} });
  });
});

describe('keptRecordings', () => {
  const FULL = {
    id: 'a'.repeat(32),
    started_at_ms: 1_765_790_000_000,
    duration_seconds: 75,
    state: 'uploading',
    progress: 42,
    reason: null,
    client_request_id: 'c6a1f1d2-0000-4000-8000-000000000001',
    due: false,
  };

  test.each<[string, unknown, unknown]>([
    ['a full entry', [FULL], [FULL]],
    ['no list', { items: [FULL] }, []],
    ['an entry without an id, which nothing could act on', [{ ...FULL, id: '' }, { ...FULL, id: 7 }], []],
    [
      'an entry with unusable values',
      [{ id: 'b', state: 'lost', progress: 142.4, duration_seconds: -3, reason: 5, due: 'yes' }],
      [{ id: 'b', started_at_ms: 0, duration_seconds: 0, state: 'waiting', progress: 100, reason: null, client_request_id: '', due: false }],
    ],
  ])('reads %s', async (_, answer, expected) => {
    const spy = installHandler(async () => answer);
    await expect(keptRecordings()).resolves.toEqual(expected);
    expect(spy).toHaveBeenCalledWith({ command: 'kept_recordings', payload: {} });
  });
});
