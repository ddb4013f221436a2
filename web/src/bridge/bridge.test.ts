import { describe, expect, test, vi } from 'vitest';
import { invoke, recordingStatus, startDragging } from './bridge';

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
  test.each<[string, unknown, unknown]>([
    ['idle', { state: 'idle' }, { state: 'idle' }],
    ['a recording', { state: 'recording', elapsed_seconds: 12 }, { state: 'recording', elapsed_seconds: 12, ended: false, microphone_silent: false, network_stalled: false }],
    ['an ended recording', { state: 'recording', elapsed_seconds: 3, ended: true }, { state: 'recording', elapsed_seconds: 3, ended: true, microphone_silent: false, network_stalled: false }],
    ['a recording not heard', { state: 'recording', elapsed_seconds: 30, microphone_silent: true }, { state: 'recording', elapsed_seconds: 30, ended: false, microphone_silent: true, network_stalled: false }],
    ['a recording without a usable time', { state: 'recording', elapsed_seconds: '12' }, { state: 'recording', elapsed_seconds: 0, ended: false, microphone_silent: false, network_stalled: false }],
    ['a recording with a negative time', { state: 'recording', elapsed_seconds: -4 }, { state: 'recording', elapsed_seconds: 0, ended: false, microphone_silent: false, network_stalled: false }],
    ['a recording whose service does not answer', { state: 'recording', elapsed_seconds: 40, network_stalled: true }, { state: 'recording', elapsed_seconds: 40, ended: false, microphone_silent: false, network_stalled: true }],
    ['a pending stop', { state: 'stopping' }, { state: 'stopping', network_stalled: false }],
    ['a pending stop held up by the network', { state: 'stopping', network_stalled: true }, { state: 'stopping', network_stalled: true }],
    ['a network flag that is not true', { state: 'stopping', network_stalled: 'yes' }, { state: 'stopping', network_stalled: false }],
    ['an unknown state', { state: 'paused' }, { state: 'idle' }],
    ['no object', null, { state: 'idle' }],
  ])('reads %s', async (_, answer, expected) => {
    const spy = installHandler(async () => answer);
    await expect(recordingStatus()).resolves.toEqual(expected);
    expect(spy).toHaveBeenCalledWith({ command: 'recording_status', payload: {} });
  });
});
