import { act } from '@testing-library/react';
import { vi } from 'vitest';

// The native shell as the tests see it: the message handler that the bridge posts to.

export interface ShellCall {
  command: string;
  payload: Record<string, unknown>;
}

type CommandHandler = (payload: Record<string, unknown>) => unknown;

const SAVED_OUTCOME = { recording_saved: true, recording_id: 7, error: null, kept_locally: false };

export interface FakeShell {
  calls: ShellCall[];
  on(command: string, handler: CommandHandler): void;
  callsOf(command: string): ShellCall[];
}

/** Installs a shell whose commands succeed unless a test says otherwise. */
export function installFakeShell(): FakeShell {
  const handlers = new Map<string, CommandHandler>([
    ['resize_window', () => null],
    ['start_recording', () => null],
    ['stop_recording', () => SAVED_OUTCOME],
    ['recording_status', () => ({ state: 'idle' })],
    ['attach_upload', () => null],
    ['set_upload_account', () => null],
    ['kept_recordings', () => []],
    ['upload_kept_recording', () => null],
    ['kept_upload_failed', () => null],
    ['export_kept_recording', () => null],
    ['delete_kept_recording', () => null],
    ['plugin:window|start_dragging', () => null],
  ]);
  const calls: ShellCall[] = [];
  const postMessage = vi.fn(async ({ command, payload }: ShellCall) => {
    calls.push({ command, payload });
    const handler = handlers.get(command);
    if (!handler) {
      throw `Command ${command} not found`;
    }
    return handler(payload);
  });
  window.webkit = { messageHandlers: { recorder: { postMessage } } };
  return {
    calls,
    on(command, handler) {
      handlers.set(command, handler);
    },
    callsOf(command) {
      return calls.filter((call) => call.command === command);
    },
  };
}

/** What the shell sends the page: the event `tessam-recorder:<name>`, with nothing attached. */
export function notify(name: string): Promise<void> {
  return act(async () => {
    window.dispatchEvent(new CustomEvent(`tessam-recorder:${name}`));
  });
}
