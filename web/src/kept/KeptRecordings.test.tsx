import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { KeptRecording } from '../bridge/bridge';
import { RecorderView } from '../recorder/RecorderView';
import { deferred, installFakeServer, json, type FakeServer } from '../test/fakeServer';
import { installFakeShell, notify, type FakeShell } from '../test/fakeShell';

const SESSIONS = '/emr/realtime/sessions';
const WS_URL = 'ws://127.0.0.1:18080/api/v1/emr/realtime/88?access_token=tok';

/** A kept recording of 75 s made on 15 December at 09:30 local time. */
function keptRecording(changes: Partial<KeptRecording> = {}): KeptRecording {
  return {
    id: 'a'.repeat(32),
    started_at_ms: new Date(2026, 11, 15, 9, 30, 12).getTime(),
    duration_seconds: 75,
    state: 'waiting',
    progress: 0,
    reason: null,
    client_request_id: '5f0c6d1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f',
    due: false,
    ...changes,
  };
}

const WAITING = keptRecording();
const UPLOADING = keptRecording({
  id: 'b'.repeat(32),
  started_at_ms: new Date(2026, 11, 15, 10, 5).getTime(),
  duration_seconds: 3_725,
  state: 'uploading',
  progress: 42,
});
const FAILED = keptRecording({
  id: 'c'.repeat(32),
  started_at_ms: new Date(2026, 0, 2, 18, 0).getTime(),
  duration_seconds: 9,
  state: 'failed',
  reason: 'HTTP error: 403 Forbidden',
});

let server: FakeServer;
let shell: FakeShell;
/** What `kept_recordings` answers now. */
let kept: KeptRecording[];

beforeEach(() => {
  localStorage.setItem('tessam-recorder:server', 'local');
  localStorage.setItem('tessam-recorder:token', 'tok');
  localStorage.setItem('tessam-recorder:employee', JSON.stringify({ id: 12, name: '张医生', phone: '1' }));
  server = installFakeServer();
  shell = installFakeShell();
  server.on('GET', '/badge-devices/me', json(200, {}));
  server.on('POST', SESSIONS, json(200, { encounter_id: 88 }));
  kept = [];
  shell.on('kept_recordings', () => kept);
});

async function renderView() {
  const view = render(<RecorderView onLogout={vi.fn()} />);
  const recordButton = await screen.findByRole('button', { name: '录音' });
  const pill = () => view.container.querySelector('.circle-footer')!;
  return { user: userEvent.setup(), recordButton, pill };
}

const pendingLine = () => screen.queryByRole('button', { name: /条录音待上传$|^正在上传录音/ });
const sessionRequests = () => server.requestsTo('POST', SESSIONS);
const requestIds = () => sessionRequests().map((request) => (request.body as Record<string, unknown>).client_request_id);

/** Opens the list from the pending line; answers the list and its items by their text. */
async function openList(user: ReturnType<typeof userEvent.setup>) {
  await user.click(await screen.findByRole('button', { name: /条录音待上传$|^正在上传录音/ }));
  const list = screen.getByRole('list', { name: '待上传录音' });
  const item = (time: string) => within(list).getAllByRole('listitem').find((entry) => entry.textContent?.includes(time))!;
  return { list, item };
}

describe('the account', () => {
  test('the native side learns who is logged in where before the list is asked for', async () => {
    await renderView();
    await waitFor(() => expect(shell.callsOf('kept_recordings').length).toBeGreaterThan(0));
    const commands = shell.calls.map((call) => call.command);
    expect(commands.indexOf('set_upload_account')).toBeLessThan(commands.indexOf('kept_recordings'));
    expect(shell.callsOf('set_upload_account')).toEqual([
      { command: 'set_upload_account', payload: { apiBase: 'http://127.0.0.1:18080/api/v1', employeeId: 12 } },
    ]);
  });
});

describe('the pending line', () => {
  test.each<[string, KeptRecording[], string | null]>([
    ['nothing kept', [], null],
    ['two waiting or failed', [WAITING, FAILED], '2 条录音待上传'],
    ['one uploading', [WAITING, UPLOADING], '正在上传录音 42%'],
  ])('with %s it says %s', async (_, recordings, text) => {
    kept = recordings;
    await renderView();
    await waitFor(() => expect(shell.callsOf('kept_recordings').length).toBeGreaterThan(0));
    if (text === null) {
      await act(async () => undefined);
      expect(pendingLine()).toBeNull();
    } else {
      expect(await screen.findByRole('button', { name: text })).toHaveClass('kept-line');
    }
  });

  test('follows the native side when it says the list changed', async () => {
    kept = [WAITING];
    await renderView();
    expect(await screen.findByRole('button', { name: '1 条录音待上传' })).toBeInTheDocument();
    kept = [{ ...WAITING, state: 'uploading', progress: 7 }];
    await notify('kept-recordings-changed');
    expect(await screen.findByRole('button', { name: '正在上传录音 7%' })).toBeInTheDocument();
    kept = [];
    await notify('kept-recordings-changed');
    await waitFor(() => expect(pendingLine()).toBeNull());
  });

  test('is not shown while a recording is made, and comes back after it', async () => {
    kept = [WAITING];
    const { user, recordButton } = await renderView();
    await screen.findByRole('button', { name: '1 条录音待上传' });
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    expect(pendingLine()).toBeNull();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    expect(await screen.findByRole('button', { name: '1 条录音待上传' })).toBeInTheDocument();
  });
});

describe('the list', () => {
  test('shows each recording with its local start, its length and its state; the window fits it and comes back', async () => {
    kept = [WAITING, UPLOADING, FAILED];
    const { user } = await renderView();
    const { list, item } = await openList(user);
    expect(shell.callsOf('resize_window').at(-1)?.payload).toEqual({ width: 300, height: 380 });
    expect(within(list).getAllByRole('listitem')).toHaveLength(3);
    expect(item('12-15 09:30')).toHaveTextContent('01:15');
    expect(item('12-15 09:30')).toHaveTextContent('等待网络');
    expect(item('12-15 10:05')).toHaveTextContent('62:05');
    expect(item('12-15 10:05')).toHaveTextContent('正在上传 42%');
    expect(item('01-02 18:00')).toHaveTextContent('00:09');
    expect(item('01-02 18:00')).toHaveTextContent('上传失败：HTTP error: 403 Forbidden');
    for (const entry of [WAITING, FAILED]) {
      const time = entry === WAITING ? '12-15 09:30' : '01-02 18:00';
      for (const action of ['立即上传', '导出', '删除']) {
        expect(within(item(time)).getByRole('button', { name: action })).toBeEnabled();
      }
    }
    // An upload under way cannot be started again.
    expect(within(item('12-15 10:05')).getByRole('button', { name: '立即上传' })).toBeDisabled();

    await user.click(screen.getByRole('button', { name: '关闭' }));
    expect(screen.queryByRole('list')).toBeNull();
    expect(shell.callsOf('resize_window').at(-1)?.payload).toEqual({ width: 180, height: 290 });
    expect(screen.getByRole('button', { name: '录音' })).toBeInTheDocument();
  });

  test('is used with the keyboard alone', async () => {
    kept = [WAITING];
    const { user } = await renderView();
    const line = await screen.findByRole('button', { name: '1 条录音待上传' });
    line.focus();
    await user.keyboard('{Enter}');
    expect(screen.getByRole('button', { name: '关闭' })).toHaveFocus();
    await user.tab();
    expect(screen.getByRole('button', { name: '立即上传' })).toHaveFocus();
    await user.keyboard('{Enter}');
    await waitFor(() => expect(shell.callsOf('upload_kept_recording')).toHaveLength(1));
    await user.tab({ shift: true });
    await user.keyboard('{Enter}');
    expect(screen.getByRole('button', { name: '1 条录音待上传' })).toHaveFocus();
  });
});

describe('立即上传', () => {
  test('creates the recording\'s own session with its request id and hands its address over', async () => {
    kept = [WAITING];
    const { user } = await renderView();
    const { item } = await openList(user);
    await user.click(within(item('12-15 09:30')).getByRole('button', { name: '立即上传' }));
    await waitFor(() =>
      expect(shell.callsOf('upload_kept_recording')).toEqual([
        { command: 'upload_kept_recording', payload: { id: WAITING.id, wsUrl: WS_URL } },
      ]),
    );
    expect(requestIds()).toEqual([WAITING.client_request_id]);
    expect(screen.getByRole('status')).toHaveTextContent(/^$/);
  });

  test('a session that cannot be created is told to the native side with its reason', async () => {
    kept = [FAILED];
    server.on('POST', SESSIONS, json(503, { message: '服务维护中' }));
    const { user } = await renderView();
    const { item } = await openList(user);
    await user.click(within(item('01-02 18:00')).getByRole('button', { name: '立即上传' }));
    await waitFor(() =>
      expect(shell.callsOf('kept_upload_failed')).toEqual([
        { command: 'kept_upload_failed', payload: { id: FAILED.id, failure: '服务维护中' } },
      ]),
    );
    expect(shell.callsOf('upload_kept_recording')).toHaveLength(0);
  });

  test('a refusal of the native side is shown in the list', async () => {
    kept = [WAITING];
    shell.on('upload_kept_recording', () => Promise.reject('正在上传其他录音'));
    const { user } = await renderView();
    const { item } = await openList(user);
    await user.click(within(item('12-15 09:30')).getByRole('button', { name: '立即上传' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent('正在上传其他录音'));
    expect(screen.getByRole('status')).toHaveClass('failed');
  });
});

describe('导出', () => {
  test.each<[string, () => unknown, string, boolean]>([
    ['a chosen file', () => '/home/doc/录音-1215.wav', '已导出：/home/doc/录音-1215.wav', false],
    ['a cancelled dialog', () => null, '', false],
    ['a failure', () => Promise.reject('无法写入文件'), '无法写入文件', true],
  ])('writes the recording through the desktop\'s dialog: %s', async (_, answer, text, failed) => {
    kept = [WAITING];
    shell.on('export_kept_recording', answer);
    const { user } = await renderView();
    const { item } = await openList(user);
    await user.click(within(item('12-15 09:30')).getByRole('button', { name: '导出' }));
    await waitFor(() => expect(shell.callsOf('export_kept_recording')).toEqual([{ command: 'export_kept_recording', payload: { id: WAITING.id } }]));
    await act(async () => undefined);
    expect(screen.getByRole('status').textContent).toBe(text);
    expect(screen.getByRole('status').classList.contains('failed')).toBe(failed);
  });
});

describe('删除', () => {
  const QUESTION = '删除后无法恢复，确定删除这条录音？';

  test('asks first, inside the page; cancelling keeps the recording, confirming deletes it', async () => {
    kept = [WAITING, FAILED];
    const { user } = await renderView();
    const { item } = await openList(user);
    const deleteButton = within(item('01-02 18:00')).getByRole('button', { name: '删除' });

    await user.click(deleteButton);
    const dialog = screen.getByRole('alertdialog', { name: QUESTION });
    expect(within(dialog).getByRole('button', { name: '取消' })).toHaveFocus();
    await user.click(within(dialog).getByRole('button', { name: '取消' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(deleteButton).toHaveFocus();

    await user.click(deleteButton);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(shell.callsOf('delete_kept_recording')).toHaveLength(0);

    await user.click(deleteButton);
    kept = [WAITING];
    await user.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: '删除' }));
    expect(shell.callsOf('delete_kept_recording')).toEqual([{ command: 'delete_kept_recording', payload: { id: FAILED.id } }]);
    await waitFor(() => expect(screen.getAllByRole('listitem')).toHaveLength(1));
  });

  test('the keyboard stays inside the question while it is asked', async () => {
    kept = [WAITING];
    const { user } = await renderView();
    const { item } = await openList(user);
    await user.click(within(item('12-15 09:30')).getByRole('button', { name: '删除' }));
    const dialog = screen.getByRole('alertdialog');
    await user.tab();
    expect(within(dialog).getByRole('button', { name: '删除' })).toHaveFocus();
    await user.tab();
    expect(within(dialog).getByRole('button', { name: '取消' })).toHaveFocus();
    await user.tab({ shift: true });
    expect(within(dialog).getByRole('button', { name: '删除' })).toHaveFocus();
  });
});

describe('a recording the native side offers for upload', () => {
  const DUE = { ...WAITING, due: true };

  test('gets a session with its own request id on every attempt', async () => {
    kept = [DUE];
    server.on('POST', SESSIONS, json(503, { message: '服务维护中' }));
    await renderView();
    await waitFor(() =>
      expect(shell.callsOf('kept_upload_failed')).toEqual([
        { command: 'kept_upload_failed', payload: { id: DUE.id, failure: '服务维护中' } },
      ]),
    );
    // The native side waits before offering it again.
    kept = [{ ...WAITING, state: 'failed', reason: '服务维护中' }];
    await notify('kept-recordings-changed');
    expect(sessionRequests()).toHaveLength(1);

    server.on('POST', SESSIONS, json(200, { encounter_id: 88 }));
    kept = [DUE];
    await notify('kept-recordings-changed');
    await waitFor(() =>
      expect(shell.callsOf('upload_kept_recording')).toEqual([
        { command: 'upload_kept_recording', payload: { id: DUE.id, wsUrl: WS_URL } },
      ]),
    );
    expect(requestIds()).toEqual([DUE.client_request_id, DUE.client_request_id]);
  });

  test('is taken once while its session is being created, and one at a time', async () => {
    const other = { ...FAILED, due: true, client_request_id: 'other-id' };
    kept = [DUE, other];
    const session = deferred();
    server.on('POST', SESSIONS, () => session.promise);
    await renderView();
    await waitFor(() => expect(sessionRequests()).toHaveLength(1));
    await notify('kept-recordings-changed');
    await notify('kept-recordings-changed');
    await act(async () => undefined);
    expect(sessionRequests()).toHaveLength(1);

    session.resolve(json(200, { encounter_id: 88 }));
    await waitFor(() => expect(shell.callsOf('upload_kept_recording')).toHaveLength(1));
    // The native side now uploads the first, says so, and offers the second.
    kept = [{ ...WAITING, state: 'uploading', progress: 1 }, other];
    await notify('kept-recordings-changed');
    await waitFor(() => expect(sessionRequests()).toHaveLength(2));
    expect(requestIds()).toEqual([DUE.client_request_id, 'other-id']);
  });

  test('waits while a recording is being made', async () => {
    const { user, recordButton } = await renderView();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    await waitFor(() => expect(sessionRequests()).toHaveLength(1));
    kept = [DUE];
    await notify('kept-recordings-changed');
    await act(async () => undefined);
    expect(sessionRequests()).toHaveLength(1);
    expect(shell.callsOf('upload_kept_recording')).toHaveLength(0);

    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    await waitFor(() => expect(shell.callsOf('upload_kept_recording')).toHaveLength(1));
    expect(requestIds()[1]).toBe(DUE.client_request_id);
  });
});
