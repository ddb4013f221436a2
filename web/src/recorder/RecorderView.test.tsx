import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { deferred, installFakeServer, json, type FakeAnswer, type FakeServer } from '../test/fakeServer';
import { installFakeShell, notify, type FakeShell } from '../test/fakeShell';
import { RecorderView } from './RecorderView';
import stylesheet from './RecorderView.css?raw';

const USABLE_BADGE = { device_no: 'B-7', is_online: true, is_recording: false, battery_level: 80 };
const NO_BADGE = { device_no: null };

let server: FakeServer;
let shell: FakeShell;
let badgeAnswer: () => FakeAnswer;

beforeEach(() => {
  localStorage.setItem('tessam-recorder:token', 'tok en');
  localStorage.setItem('tessam-recorder:employee', JSON.stringify({ id: 1, name: '张医生', phone: '1', departmentName: '内科' }));
  server = installFakeServer();
  shell = installFakeShell();
  badgeAnswer = () => json(200, NO_BADGE);
  server.on('GET', '/badge-devices/me', () => badgeAnswer());
  server.on('POST', '/emr/realtime/sessions', json(200, { encounter_id: 57 }));
  server.on('POST', '/badge-devices/me/actions/start-recording', json(200, {}));
  server.on('POST', '/badge-devices/me/actions/stop-recording', json(200, {}));
});

/** Shows the view and waits until it has heard what the shell holds. */
async function renderView() {
  const onLogout = vi.fn();
  const view = render(<RecorderView onLogout={onLogout} />);
  const recordButton = await screen.findByRole('button', { name: '录音' });
  const pill = () => view.container.querySelector('.circle-footer')!;
  return { onLogout, user: userEvent.setup(), recordButton, pill };
}

const badgePolls = () => server.requestsTo('GET', '/badge-devices/me').length;
const micButton = () => screen.getByRole('button', { name: /麦克风$/ });
const badgeButton = () => screen.getByRole('button', { name: /工牌$/ });
const modeSwitch = () => screen.queryByTitle('选择录音方式');

async function settleFirstPoll() {
  await waitFor(() => expect(badgePolls()).toBe(1));
  await act(async () => undefined);
}

/** Runs the 30-second poll timer once; needs fake intervals. */
async function nextPoll() {
  await act(() => vi.advanceTimersByTimeAsync(30_000));
}

/** Shows the view and starts a microphone recording. */
async function renderRecording() {
  const view = await renderView();
  await settleFirstPoll();
  await view.user.click(view.recordButton);
  await waitFor(() => expect(view.recordButton).toHaveClass('recording'));
  return view;
}

function useFakeClock() {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2024-05-01T08:00:00Z'));
}

describe('microphone recording', () => {
  test('walks idle, connecting, recording, finishing, done and back to idle', async () => {
    const start = deferred<unknown>();
    shell.on('start_recording', () => start.promise);
    const stop = deferred<unknown>();
    shell.on('stop_recording', () => stop.promise);
    const { user, recordButton, pill } = await renderView();
    await settleFirstPoll();
    expect(recordButton).toHaveClass('circle-btn', 'idle');
    expect(recordButton).toHaveAttribute('title', '麦克风');
    expect(pill()).toHaveTextContent('张医生 · 内科');

    await user.click(recordButton);
    expect(recordButton).toHaveClass('connecting');
    expect(recordButton).toBeDisabled();
    expect(recordButton).toHaveAttribute('title', '请稍候');
    expect(recordButton).toHaveTextContent('···');

    start.resolve(null);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    expect(recordButton).toHaveTextContent('00:00');
    expect(recordButton).toBeEnabled();

    await user.click(recordButton);
    expect(recordButton).toHaveClass('finishing');
    expect(recordButton).toBeDisabled();
    stop.resolve({ recording_saved: true, recording_id: 3, error: null });
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    expect(recordButton).toHaveTextContent('✓');
    expect(pill()).toHaveTextContent('已保存');
    expect(pill()).toHaveClass('circle-footer', 'success');

    await user.click(recordButton);
    expect(recordButton).toHaveClass('idle');
    expect(pill()).toHaveTextContent('张医生 · 内科');
    expect(pill()).toHaveAttribute('class', 'circle-footer');
    expect(shell.callsOf('start_recording')).toHaveLength(1);
  });

  test('a start that fails returns to idle with the text in red; no live upload is attached', async () => {
    shell.on('start_recording', () => Promise.reject('已有录音在进行'));
    const { user, recordButton, pill } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(pill()).toHaveTextContent('已有录音在进行'));
    expect(pill()).toHaveClass('error');
    expect(pill()).toHaveAttribute('title', '已有录音在进行');
    expect(recordButton).toHaveClass('idle');
    // The session was asked for beside the start and is left unused.
    await waitFor(() => expect(server.requestsTo('POST', '/emr/realtime/sessions')).toHaveLength(1));
    await act(async () => undefined);
    expect(shell.callsOf('attach_upload')).toHaveLength(0);
  });

  test.each<[string, () => unknown, string, string]>([
    ['not saved without an error', () => ({ recording_saved: false, recording_id: null, error: null }), 'done', '保存未确认'],
    ['not saved with an empty error', () => ({ recording_saved: false, recording_id: null, error: '' }), 'done', '保存未确认'],
    ['not saved with an error', () => ({ recording_saved: false, recording_id: null, error: '录音超时' }), 'done', '录音超时'],
    ['rejected', () => Promise.reject('没有进行中的录音'), 'idle', '没有进行中的录音'],
  ])('a stop answered %s ends in %s with the text in red', async (_, answer, phase, text) => {
    shell.on('stop_recording', answer);
    const { user, recordButton, pill } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass(phase));
    expect(pill()).toHaveTextContent(text);
    expect(pill()).toHaveClass('error');
    if (phase === 'idle') {
      await user.click(recordButton);
      await waitFor(() => expect(shell.callsOf('start_recording')).toHaveLength(2));
    }
  });

  test.each([
    ['start', 'start_recording', '已有录音在进行'],
    ['stop', 'stop_recording', '没有进行中的录音'],
  ])('the failure text of a %s stays until the next press of the record button', async (step, command, text) => {
    shell.on(command, () => Promise.reject(text));
    const { user, recordButton, pill } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    if (step === 'stop') {
      await waitFor(() => expect(recordButton).toHaveClass('recording'));
      await user.click(recordButton);
    }
    await waitFor(() => expect(pill()).toHaveTextContent(text));
    expect(recordButton).toHaveClass('idle');
    await act(async () => undefined);
    expect(pill()).toHaveTextContent(text);

    const start = deferred<unknown>();
    shell.on('start_recording', () => start.promise);
    await user.click(recordButton);
    expect(recordButton).toHaveClass('connecting');
    expect(pill()).toHaveTextContent('张医生 · 内科');
    expect(pill()).toHaveAttribute('class', 'circle-footer');
  });

  test('an empty failure text leaves the identity in the pill', async () => {
    shell.on('start_recording', () => Promise.reject(''));
    const { user, recordButton, pill } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(shell.callsOf('start_recording')).toHaveLength(1));
    await waitFor(() => expect(recordButton).toHaveClass('idle'));
    expect(pill()).toHaveTextContent('张医生 · 内科');
    expect(pill()).toHaveAttribute('class', 'circle-footer');
  });
});

describe('capture first', () => {
  const KEPT = { recording_saved: false, recording_id: null, error: '网络中断', kept_locally: true };

  test('the press starts capture for this account at once; the session made beside it is attached once it exists', async () => {
    localStorage.setItem('tessam-recorder:server', 'local');
    const session = deferred();
    server.on('POST', '/emr/realtime/sessions', () => session.promise);
    const { recordButton, pill } = await renderRecording();
    expect(shell.callsOf('start_recording')).toEqual([
      { command: 'start_recording', payload: { apiBase: 'http://127.0.0.1:18080/api/v1', employeeId: 1 } },
    ]);
    expect(recordButton).toHaveTextContent('00:00');
    await waitFor(() => expect(server.requestsTo('POST', '/emr/realtime/sessions')).toHaveLength(1));
    expect(shell.callsOf('attach_upload')).toHaveLength(0);

    session.resolve(json(200, { data: { encounter_id: '57' } }));
    await waitFor(() =>
      expect(shell.callsOf('attach_upload')).toEqual([
        { command: 'attach_upload', payload: { wsUrl: 'ws://127.0.0.1:18080/api/v1/emr/realtime/57?access_token=tok+en' } },
      ]),
    );
    expect(pill()).toHaveTextContent('张医生 · 内科');
  });

  test('the clock starts when capture runs, not at the press', async () => {
    useFakeClock();
    const start = deferred<unknown>();
    shell.on('start_recording', () => start.promise);
    const { user, recordButton } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    vi.setSystemTime(Date.now() + 3_000);
    await act(async () => start.resolve(null));
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    expect(recordButton).toHaveTextContent('00:00');
    vi.setSystemTime(Date.now() + 2_000);
    await user.click(recordButton);
    await waitFor(() => expect(shell.callsOf('stop_recording')).toHaveLength(1));
    expect(shell.callsOf('stop_recording')[0].payload).toEqual({ durationSeconds: 2 });
  });

  test.each<[string, () => void, string, string]>([
    ['refused', () => server.on('POST', '/emr/realtime/sessions', json(403, { detail: 'no' })), '请求失败 (403)', '请求失败 (403)，录音保存在本机'],
    ['answered without an encounter', () => server.on('POST', '/emr/realtime/sessions', json(200, { encounter_id: 0 })), '无法创建接诊会话', '无法创建接诊会话，录音保存在本机'],
    ['made without a token', () => localStorage.removeItem('tessam-recorder:token'), '登录已失效，请重新登录', '登录已失效，请重新登录，录音保存在本机'],
    [
      'out of reach',
      () => server.on('POST', '/emr/realtime/sessions', () => Promise.reject(new TypeError('Failed to fetch'))),
      'Failed to fetch',
      'Failed to fetch，录音保存在本机',
    ],
    ['refused without a text', () => server.on('POST', '/emr/realtime/sessions', json(500, { message: '' })), '', '网络中断，录音保存在本机'],
  ])('a session %s: the recording goes on here, and its stop says it is kept', async (_, arrange, failure, text) => {
    arrange();
    shell.on('stop_recording', () => KEPT);
    const { user, recordButton, pill } = await renderRecording();
    await waitFor(() => expect(pill().textContent).toBe(text));
    expect(pill()).toHaveClass('error');
    expect(shell.callsOf('attach_upload')).toEqual([{ command: 'attach_upload', payload: { failure } }]);
    expect(recordButton).toHaveClass('recording');

    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    expect(pill()).toHaveTextContent('已保存在本机，联网后自动上传');
    expect(pill()).toHaveAttribute('class', 'circle-footer success');
  });
});

describe('what the pill says while a microphone recording runs', () => {
  const MIC_HINT = '未检测到声音，请检查麦克风';
  const NETWORK_HINT = '网络中断，录音暂存中';

  /** What `recording_status` says of the running recording from now on. */
  function statusSays(fields: Record<string, unknown>) {
    shell.on('recording_status', () => ({ state: 'recording', elapsed_seconds: 3, ...fields }));
  }

  // The notice, what the shell then says when asked, the pill's text, and the notice (with what
  // the shell says then) that takes it away while the recording goes on, where one does.
  test.each<[string, string, Record<string, unknown>, string, [string, Record<string, unknown>] | null]>([
    ['a microphone not heard', 'microphone-silent', {}, MIC_HINT, ['microphone-sound', {}]],
    ['a service that does not answer', 'network-stalled', {}, NETWORK_HINT, ['network-restored', {}]],
    ['a live upload that gave up, with its reason', 'upload-lost', { upload_failure: 'HTTP error: 401 Unauthorized' }, 'HTTP error: 401 Unauthorized，录音保存在本机', null],
    ['a live upload that gave up, without a reason', 'upload-lost', { upload_failure: '' }, '网络中断，录音保存在本机', null],
    ['a copy on this machine that cannot be written', 'journal-failed', { journal_failure: '磁盘空间不足' }, '本机暂存失败：磁盘空间不足', ['journal-restored', { journal_failure: null }]],
  ])('%s: said in red while the clock runs on; nothing is stopped', async (_, notice, said, text, off) => {
    const { recordButton, pill } = await renderRecording();
    statusSays(said);
    await notify(notice);
    await waitFor(() => expect(pill()).toHaveTextContent(text));
    expect(pill()).toHaveClass('error');
    expect(pill()).toHaveAttribute('title', text);
    expect(recordButton).toHaveClass('recording');
    expect(shell.callsOf('stop_recording')).toHaveLength(0);
    if (off) {
      statusSays(off[1]);
      await notify(off[0]);
      await waitFor(() => expect(pill()).toHaveTextContent('张医生 · 内科'));
      expect(pill()).toHaveAttribute('class', 'circle-footer');
    }
  });

  test('one line at a time, the most pressing first: the copy, the upload, the network, the microphone', async () => {
    const { pill } = await renderRecording();
    const says = async (text: string) => waitFor(() => expect(pill().textContent).toBe(text));
    await notify('microphone-silent');
    await says(MIC_HINT);
    await notify('network-stalled');
    await says(NETWORK_HINT);
    statusSays({ upload_failure: '请求超时，请检查网络', network_stalled: true });
    await notify('upload-lost');
    await says('请求超时，请检查网络，录音保存在本机');
    statusSays({ upload_failure: '请求超时，请检查网络', journal_failure: '磁盘空间不足' });
    await notify('journal-failed');
    await says('本机暂存失败：磁盘空间不足');
    statusSays({ upload_failure: '请求超时，请检查网络' });
    await notify('journal-restored');
    await says('请求超时，请检查网络，录音保存在本机');
    await notify('network-restored');
    await notify('microphone-sound');
    await says('请求超时，请检查网络，录音保存在本机');
  });

  test.each<[string, () => unknown, string, string]>([
    ['saved', () => ({ recording_saved: true, recording_id: 1, error: null }), 'done', '已保存'],
    ['refused', () => Promise.reject('Connection closed normally'), 'idle', 'Connection closed normally'],
  ])('the notices go when the recording ends %s', async (_, answer, phase, text) => {
    shell.on('stop_recording', answer);
    const { user, recordButton, pill } = await renderRecording();
    await notify('microphone-silent');
    statusSays({ journal_failure: '磁盘空间不足' });
    await notify('journal-failed');
    await waitFor(() => expect(pill()).toHaveTextContent('本机暂存失败：磁盘空间不足'));
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass(phase));
    expect(pill()).toHaveTextContent(text);
  });

  test('a notice outside a recording shows nothing, then or later', async () => {
    const { user, recordButton, pill } = await renderView();
    await settleFirstPoll();
    await notify('microphone-silent');
    await notify('network-stalled');
    shell.on('recording_status', () => ({ state: 'idle' }));
    await notify('upload-lost');
    await act(async () => undefined);
    expect(pill()).toHaveTextContent('张医生 · 内科');
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    expect(pill()).toHaveTextContent('张医生 · 内科');
  });

  test('a stop during the outage shows its stopping state with the hint; an error text then wins', async () => {
    let refuse: (text: string) => void = () => {};
    shell.on('stop_recording', () => new Promise((_, reject) => (refuse = reject)));
    const { user, recordButton, pill } = await renderRecording();
    await notify('network-stalled');
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('finishing'));
    expect(pill()).toHaveTextContent(NETWORK_HINT);

    await act(async () => refuse('IO error: Connection timed out (os error 110)'));
    await waitFor(() => expect(recordButton).toHaveClass('idle'));
    expect(pill()).toHaveTextContent('IO error: Connection timed out (os error 110)');
    expect(screen.queryByText(NETWORK_HINT)).toBeNull();
  });
});

describe('a recording that ends by itself', () => {
  /** What the shell sends when the upload session ends without a stop. */
  const sessionEnded = () => notify('recording-ended');

  async function stopToDone({ user, recordButton }: Awaited<ReturnType<typeof renderRecording>>) {
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
  }

  test.each<[string, () => unknown, string]>([
    ['rejects with the session text', () => Promise.reject('Connection closed normally'), 'idle'],
    ['answers with the outcome error', () => ({ recording_saved: false, recording_id: null, error: '服务端错误' }), 'done'],
  ])('finishes once with the duration so far when stop %s', async (_, answer, phase) => {
    useFakeClock();
    shell.on('stop_recording', answer);
    const { recordButton, pill } = await renderRecording();
    vi.setSystemTime(Date.now() + 7_400);
    await sessionEnded();
    await waitFor(() => expect(recordButton).toHaveClass(phase));
    expect(shell.callsOf('stop_recording')).toEqual([{ command: 'stop_recording', payload: { durationSeconds: 7 } }]);
    expect(pill()).toHaveTextContent(phase === 'idle' ? 'Connection closed normally' : '服务端错误');
    expect(pill()).toHaveClass('error');
    await sessionEnded();
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(shell.callsOf('stop_recording')).toHaveLength(1);
    expect(recordButton).toHaveClass(phase);
  });

  test.each([
    ['before', true],
    ['after', false],
  ])('a stop pressed %s the notice finishes once', async (_, pressFirst) => {
    const stop = deferred<unknown>();
    shell.on('stop_recording', () => stop.promise);
    const { recordButton, pill } = await renderRecording();
    if (pressFirst) fireEvent.click(recordButton);
    await sessionEnded();
    if (!pressFirst) fireEvent.click(recordButton);
    stop.resolve({ recording_saved: true, recording_id: 4, error: null });
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    expect(pill()).toHaveTextContent('已保存');
    expect(shell.callsOf('stop_recording')).toHaveLength(1);
  });

  test('a notice while the start is answered finishes right after it', async () => {
    const start = deferred<unknown>();
    shell.on('start_recording', () => start.promise);
    shell.on('stop_recording', () => Promise.reject('Connection closed normally'));
    const { user, recordButton, pill } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(shell.callsOf('start_recording')).toHaveLength(1));
    await sessionEnded();
    expect(shell.callsOf('stop_recording')).toHaveLength(0);
    start.resolve(null);
    await waitFor(() => expect(pill()).toHaveTextContent('Connection closed normally'));
    expect(recordButton).toHaveClass('idle');
    expect(shell.callsOf('stop_recording')).toHaveLength(1);
  });

  test.each<[string, (view: Awaited<ReturnType<typeof renderRecording>>) => Promise<void>]>([
    [
      'while the stop is answered',
      async ({ recordButton }) => {
        const stop = deferred<unknown>();
        shell.on('stop_recording', () => stop.promise);
        fireEvent.click(recordButton);
        await sessionEnded();
        stop.resolve({ recording_saved: true, recording_id: 4, error: null });
        await waitFor(() => expect(recordButton).toHaveClass('done'));
      },
    ],
    [
      'in done',
      async (view) => {
        await stopToDone(view);
        await sessionEnded();
      },
    ],
    [
      'in idle',
      async (view) => {
        await stopToDone(view);
        await view.user.click(view.recordButton);
        await sessionEnded();
      },
    ],
    [
      'during a start that then failed',
      async (view) => {
        const { user, recordButton } = view;
        await stopToDone(view);
        await user.click(recordButton);
        const start = deferred<unknown>();
        shell.on('start_recording', () => start.promise);
        await user.click(recordButton);
        await waitFor(() => expect(shell.callsOf('start_recording')).toHaveLength(2));
        await sessionEnded();
        start.reject('已有录音在进行');
        await waitFor(() => expect(recordButton).toHaveClass('idle'));
        shell.on('start_recording', () => null);
      },
    ],
  ])('a notice %s leaves the next recording running', async (_, noticeAfterFirst) => {
    const view = await renderRecording();
    await noticeAfterFirst(view);
    const { user, recordButton } = view;
    if (recordButton.classList.contains('done')) await user.click(recordButton);
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    await act(async () => undefined);
    expect(shell.callsOf('stop_recording')).toHaveLength(1);
    expect(recordButton).toHaveClass('recording');
  });

  test('a notice after the view was left calls nothing', async () => {
    const { unmount } = render(<RecorderView onLogout={vi.fn()} />);
    const recordButton = await screen.findByRole('button', { name: '录音' });
    await settleFirstPoll();
    fireEvent.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    unmount();
    await sessionEnded();
    await act(async () => undefined);
    expect(shell.callsOf('stop_recording')).toHaveLength(0);
  });

  test('a badge recording ignores the notice', async () => {
    badgeAnswer = () => json(200, USABLE_BADGE);
    const { user, recordButton } = await renderView();
    await waitFor(() => expect(badgeButton()).toHaveClass('active'));
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    await sessionEnded();
    await act(async () => undefined);
    expect(recordButton).toHaveClass('recording');
    expect(server.requestsTo('POST', '/badge-devices/me/actions/stop-recording')).toHaveLength(0);
    expect(shell.callsOf('stop_recording')).toHaveLength(0);
  });
});

describe('a page that replaces one that died', () => {
  test('asks the shell first: no badge poll and no start before the answer', async () => {
    const status = deferred<unknown>();
    shell.on('recording_status', () => status.promise);
    render(<RecorderView onLogout={vi.fn()} />);
    const button = screen.getByRole('button', { name: '···' });
    expect(button).toBeDisabled();
    await act(async () => undefined);
    // The recordings kept on this machine are listed, but none is uploaded: a start may be under way.
    expect(shell.calls.map((call) => call.command).filter((command) => !command.includes('kept') && command !== 'set_upload_account')).toEqual(['recording_status']);
    expect(badgePolls()).toBe(0);

    status.resolve({ state: 'idle' });
    await screen.findByRole('button', { name: '录音' });
    await settleFirstPoll();
  });

  test('takes over a held recording with its clock, and a press stops it with the outcome', async () => {
    shell.on('recording_status', () => ({ state: 'recording', elapsed_seconds: 75 }));
    render(<RecorderView onLogout={vi.fn()} />);
    // Its clock from the first frame on, never 00:00 for a moment.
    const recordButton = await screen.findByRole('button', { name: /^\d\d:\d\d$/ });
    expect(recordButton).toHaveTextContent('01:15');
    expect(recordButton).toHaveClass('recording');
    expect(shell.callsOf('start_recording')).toHaveLength(0);

    await userEvent.setup().click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    const [stopCall] = shell.callsOf('stop_recording');
    expect(stopCall.payload.durationSeconds).toBeGreaterThanOrEqual(75);
    expect(stopCall.payload.durationSeconds).toBeLessThan(80);
    expect(screen.getByText('已保存')).toBeInTheDocument();
  });

  test.each<[string, unknown, string]>([
    ['saved', { recording_saved: true, recording_id: 9, error: null }, '已保存'],
    ['not confirmed', { recording_saved: false, recording_id: null, error: '等待结束确认超时' }, '等待结束确认超时'],
  ])('ends a stop that was pending with its outcome: %s', async (_, outcome, text) => {
    shell.on('recording_status', () => ({ state: 'stopping' }));
    const stop = deferred<unknown>();
    shell.on('stop_recording', () => stop.promise);
    render(<RecorderView onLogout={vi.fn()} />);
    await waitFor(() => expect(shell.callsOf('stop_recording')).toHaveLength(1));
    expect(screen.getByRole('button', { name: '···' })).toBeDisabled();
    stop.resolve(outcome);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '✓' })).toHaveClass('done');
  });

  test.each<[string, Record<string, unknown>]>([
    ['records: it is taken over with its clock', { state: 'recording', elapsed_seconds: 2 }],
    ['has failed: the view is idle', { state: 'idle' }],
  ])('a start another page made is shown busy and asked about until it %s', async (outcome, last) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const answers: unknown[] = [{ state: 'starting' }, { state: 'starting' }, last];
    shell.on('recording_status', () => answers.shift());
    render(<RecorderView onLogout={vi.fn()} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const busy = screen.getByRole('button', { name: '···' });
    expect(busy).toHaveClass('circle-btn', 'connecting');
    expect(busy).toBeDisabled();
    fireEvent.click(busy);
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(shell.callsOf('recording_status')).toHaveLength(1);
    expect(badgePolls()).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(shell.callsOf('recording_status')).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(shell.callsOf('recording_status')).toHaveLength(3);
    const name = outcome.startsWith('records') ? '00:02' : '录音';
    expect(screen.getByRole('button', { name })).toBeEnabled();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(shell.callsOf('recording_status')).toHaveLength(3);
    expect(shell.callsOf('start_recording')).toHaveLength(0);
  });

  test('a view left while a start is asked about asks no more', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    shell.on('recording_status', () => ({ state: 'starting' }));
    const { unmount } = render(<RecorderView onLogout={vi.fn()} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(shell.callsOf('recording_status')).toHaveLength(1);
  });

  test.each<[string, Record<string, unknown>, string, string]>([
    ['saved', { recording_saved: true, recording_id: 9, error: null, kept_locally: false }, '已保存', 'success'],
    ['kept here', { recording_saved: false, recording_id: null, error: '等待结束确认超时', kept_locally: true }, '已保存在本机，联网后自动上传', 'success'],
    ['not confirmed', { recording_saved: false, recording_id: null, error: '等待结束确认超时', kept_locally: false }, '等待结束确认超时', 'error'],
  ])('shows the outcome of a stop answered to the page before it: %s', async (_, outcome, text, look) => {
    shell.on('recording_status', () => ({ state: 'stopped', outcome }));
    const view = render(<RecorderView onLogout={vi.fn()} />);
    const doneButton = await screen.findByRole('button', { name: '✓' });
    const pill = view.container.querySelector('.circle-footer')!;
    expect(pill).toHaveTextContent(text);
    expect(pill).toHaveAttribute('class', `circle-footer ${look}`);
    expect(shell.callsOf('stop_recording')).toHaveLength(0);
    await userEvent.setup().click(doneButton);
    expect(await screen.findByRole('button', { name: '录音' })).toHaveClass('idle');
  });

  test('a shell that cannot tell leaves the view as it always was', async () => {
    shell.on('recording_status', () => Promise.reject('Command recording_status not found'));
    const { recordButton, pill } = await renderView();
    await settleFirstPoll();
    expect(recordButton).toHaveClass('idle');
    expect(pill()).toHaveTextContent('张医生 · 内科');
  });
});

describe('timing', () => {
  test.each([
    ['2,499 ms', 2_499, 2],
    ['2,500 ms', 2_500, 3],
    ['a clock set back', -60_000, 0],
  ])('a stop after %s sends %i seconds', async (_, elapsedMs, seconds) => {
    useFakeClock();
    const { user, recordButton } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    vi.setSystemTime(Date.now() + elapsedMs);
    await user.click(recordButton);
    await waitFor(() => expect(shell.callsOf('stop_recording')).toHaveLength(1));
    expect(shell.callsOf('stop_recording')[0].payload).toEqual({ durationSeconds: seconds });
  });

  test('the elapsed time follows the wall clock, not the number of ticks', async () => {
    useFakeClock();
    const { user, recordButton } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(recordButton).toHaveTextContent('00:01');
    vi.setSystemTime(Date.now() + 64_500);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(recordButton).toHaveTextContent('01:06');
    vi.setSystemTime(Date.now() - 600_000);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(recordButton).toHaveTextContent('00:00');
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(recordButton).toHaveTextContent('✓');
  });
});

describe('a service that never answers', () => {
  const never = () => new Promise<Response>(() => undefined);

  // The request time limit runs on a fake clock; so do the poll and the elapsed time.
  function useFakeRequestClock() {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  }

  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

  test.each<[string, string, 'mic' | 'badge', boolean]>([
    ['badge start', '/badge-devices/me/actions/start-recording', 'badge', false],
    ['badge stop', '/badge-devices/me/actions/stop-recording', 'badge', true],
  ])('a %s unanswered for 20 s returns to idle with the time-out text; the next press works', async (_, path, mode, stopHangs) => {
    badgeAnswer = () => json(200, mode === 'badge' ? USABLE_BADGE : NO_BADGE);
    server.on('POST', path, () => never());
    useFakeRequestClock();
    // The view's first question to the shell is answered while the faked clock runs.
    const rendered = renderView();
    await flush();
    const { recordButton, pill } = await rendered;
    expect(recordButton).toHaveAttribute('title', mode === 'badge' ? '工牌' : '麦克风');
    fireEvent.click(recordButton);
    if (stopHangs) {
      await flush();
      expect(recordButton).toHaveClass('recording');
      fireEvent.click(recordButton);
    }
    await act(() => vi.advanceTimersByTimeAsync(19_999));
    expect(recordButton).toBeDisabled();
    expect(recordButton).toHaveClass(stopHangs ? 'finishing' : 'connecting');

    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(pill()).toHaveTextContent('请求超时，请检查网络');
    expect(pill()).toHaveClass('error');
    expect(recordButton).toHaveClass('idle');
    expect(recordButton).toBeEnabled();

    server.on('POST', path, json(200, { encounter_id: 58 }));
    fireEvent.click(recordButton);
    await flush();
    expect(recordButton).toHaveClass('recording');
    expect(pill()).not.toHaveClass('error');
  });

  test('a session creation unanswered for 20 s leaves the recording running on this machine', async () => {
    server.on('POST', '/emr/realtime/sessions', () => never());
    useFakeRequestClock();
    const rendered = renderView();
    await flush();
    const { recordButton, pill } = await rendered;
    fireEvent.click(recordButton);
    await flush();
    expect(recordButton).toHaveClass('recording');
    await act(() => vi.advanceTimersByTimeAsync(19_999));
    expect(pill()).toHaveTextContent('张医生 · 内科');
    expect(shell.callsOf('attach_upload')).toHaveLength(0);

    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(pill()).toHaveTextContent('请求超时，请检查网络，录音保存在本机');
    expect(shell.callsOf('attach_upload')).toEqual([{ command: 'attach_upload', payload: { failure: '请求超时，请检查网络' } }]);
    expect(recordButton).toHaveClass('recording');
    expect(recordButton).toHaveTextContent('00:20');
  });

  test('a badge poll unanswered for 20 s counts as a failed poll', async () => {
    useFakeRequestClock();
    badgeAnswer = () => json(200, USABLE_BADGE);
    renderView();
    await flush();
    expect(badgeButton()).toHaveClass('active');
    badgeAnswer = () => never();
    await nextPoll();
    await act(() => vi.advanceTimersByTimeAsync(19_999));
    expect(badgeButton()).toHaveClass('active');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText('工牌不可用，已切换麦克风')).toHaveClass('circle-hint');
    expect(modeSwitch()).toBeNull();
  });
});

describe('a badge action whose answer timed out', () => {
  const START = '/badge-devices/me/actions/start-recording';
  const STOP = '/badge-devices/me/actions/stop-recording';
  const TIMED_OUT = '请求超时，请检查网络';
  const never = () => new Promise<Response>(() => undefined);
  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

  // What the badge's status says when the view asks after the action: the badge records (for
  // 21 s), it does not, or the question itself fails.
  const RECORDING = () => json(200, { ...USABLE_BADGE, is_recording: true, recording_duration_seconds: 21 });
  const NOT_RECORDING = () => json(200, USABLE_BADGE);
  const UNKNOWN = () => json(500, {});

  /** Shows the view in badge mode with the request time limit, the poll and the clock faked. */
  async function renderInBadgeMode() {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    badgeAnswer = () => json(200, USABLE_BADGE);
    const rendered = renderView();
    await flush();
    const view = await rendered;
    expect(view.recordButton).toHaveAttribute('title', '工牌');
    return view;
  }

  /** Runs the pending action out to its time limit; answers how often the badge was asked. */
  async function timeOut(statusAfter: () => FakeAnswer) {
    badgeAnswer = statusAfter;
    const pollsBefore = badgePolls();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    return badgePolls() - pollsBefore;
  }

  async function pressAndStopOnce({ recordButton, pill }: Awaited<ReturnType<typeof renderView>>) {
    server.on('POST', STOP, json(200, {}));
    fireEvent.click(recordButton);
    await flush();
    expect(recordButton).toHaveClass('done');
    expect(pill()).toHaveTextContent('已停止');
    expect(pill()).toHaveAttribute('class', 'circle-footer success');
  }

  test.each<[string, string, () => FakeAnswer, string | null]>([
    ['records', 'recording', RECORDING, null],
    ['does not record', 'idle', NOT_RECORDING, TIMED_OUT],
    ['cannot be asked', 'idle', UNKNOWN, TIMED_OUT],
  ])('a start: the badge then %s, so the view goes to %s', async (_, phase, statusAfter, errorText) => {
    const view = await renderInBadgeMode();
    const { recordButton, pill } = view;
    server.on('POST', START, () => never());
    fireEvent.click(recordButton);
    expect(await timeOut(statusAfter)).toBe(1);
    await flush();
    expect(recordButton).toHaveClass(phase);
    if (errorText) {
      expect(pill()).toHaveTextContent(errorText);
      expect(pill()).toHaveClass('error');
      return;
    }
    // The badge's clock: it has recorded for 21 s.
    expect(recordButton).toHaveTextContent('00:21');
    expect(pill()).toHaveTextContent('张医生 · 内科');
    await pressAndStopOnce(view);
    expect(server.requestsTo('POST', STOP)).toHaveLength(1);
  });

  test.each<[string, string, () => FakeAnswer]>([
    ['still records', 'recording', RECORDING],
    ['does not record', 'idle', NOT_RECORDING],
    ['cannot be asked', 'idle', UNKNOWN],
  ])('a stop: the badge then %s, so the view goes to %s with the time-out text', async (_, phase, statusAfter) => {
    const view = await renderInBadgeMode();
    const { recordButton, pill } = view;
    fireEvent.click(recordButton);
    await flush();
    expect(recordButton).toHaveClass('recording');
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    server.on('POST', STOP, () => never());
    fireEvent.click(recordButton);
    expect(await timeOut(statusAfter)).toBe(1);
    await flush();
    expect(recordButton).toHaveClass(phase);
    expect(recordButton).toBeEnabled();
    expect(pill()).toHaveTextContent(TIMED_OUT);
    expect(pill()).toHaveClass('error');
    if (phase === 'recording') {
      // The clock goes on from the recording's own start.
      expect(recordButton).toHaveTextContent('00:25');
      await pressAndStopOnce(view);
      expect(server.requestsTo('POST', STOP)).toHaveLength(2);
    }
  });

  // The unanswered stop may reach the badge after the badge was asked; a further stop then finds
  // nothing to stop and is refused. What the badge says then decides.
  test.each<[string, () => FakeAnswer, string, string]>([
    ['records no more: the next press finds it stopped', NOT_RECORDING, 'done', '已停止'],
    ['still records: the refusal is shown', RECORDING, 'idle', '工牌未在录音'],
  ])('a stop after an unanswered one, when the badge %s', async (_, statusThen, phase, text) => {
    const { recordButton, pill } = await renderInBadgeMode();
    fireEvent.click(recordButton);
    await flush();
    server.on('POST', STOP, () => never());
    fireEvent.click(recordButton);
    expect(await timeOut(RECORDING)).toBe(1);
    await flush();
    expect(recordButton).toHaveClass('recording');
    expect(pill()).toHaveTextContent(TIMED_OUT);

    badgeAnswer = statusThen;
    server.on('POST', STOP, json(409, { message: '工牌未在录音' }));
    fireEvent.click(recordButton);
    await flush();
    expect(recordButton).toHaveClass(phase);
    expect(pill()).toHaveTextContent(text);
  });

  test('a refused action does not ask the badge: the view goes idle with the refusal', async () => {
    const { recordButton, pill } = await renderInBadgeMode();
    server.on('POST', START, json(409, { message: '工牌未连接' }));
    badgeAnswer = RECORDING;
    const pollsBefore = badgePolls();
    fireEvent.click(recordButton);
    await flush();
    expect(badgePolls()).toBe(pollsBefore);
    expect(recordButton).toHaveClass('idle');
    expect(pill()).toHaveTextContent('工牌未连接');
  });

  test('a logout during a timed-out start that the badge took stops the badge', async () => {
    const { recordButton } = await renderInBadgeMode();
    server.on('POST', START, () => never());
    fireEvent.click(recordButton);
    fireEvent.click(screen.getByRole('button', { name: '⏻ 退出登录' }));
    badgeAnswer = RECORDING;
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    await flush();
    expect(server.requestsTo('POST', STOP)).toHaveLength(1);
  });
});

describe('badge poll', () => {
  test('a failed first poll leaves microphone mode without a hint or a switch', async () => {
    badgeAnswer = () => json(500, { message: 'down' });
    const { recordButton, pill } = await renderView();
    await settleFirstPoll();
    expect(modeSwitch()).toBeNull();
    expect(document.querySelector('.circle-hint')).toBeNull();
    expect(recordButton).toHaveAttribute('title', '麦克风');
    expect(pill()).toHaveTextContent('张医生 · 内科');
  });

  test.each([
    [null, 'badge'],
    ['mic', 'mic'],
  ])('a usable badge with the stored mode %j selects %s', async (stored, mode) => {
    if (stored) localStorage.setItem('tessam-recorder:last-mode', stored);
    badgeAnswer = () => json(200, USABLE_BADGE);
    const { recordButton } = await renderView();
    await waitFor(() => expect(modeSwitch()).toBeInTheDocument());
    const active = mode === 'mic' ? micButton() : badgeButton();
    const other = mode === 'mic' ? badgeButton() : micButton();
    expect(active).toHaveClass('active');
    expect(active).toHaveTextContent('✓');
    expect(other).not.toHaveClass('active');
    expect(other.querySelector('.mode-check')).toBeEmptyDOMElement();
    expect(recordButton).toHaveAttribute('title', mode === 'mic' ? '麦克风' : '工牌');
  });

  test('the first poll shows the reason a badge cannot be used', async () => {
    badgeAnswer = () => json(200, { ...USABLE_BADGE, battery_level: 12 });
    await renderView();
    expect(await screen.findByText('工牌电量低，本次用麦克风')).toHaveClass('circle-hint');
    expect(modeSwitch()).toBeNull();
  });

  test('a later poll forces microphone mode and a recovered badge clears only the hint', async () => {
    useFakeClock();
    badgeAnswer = () => json(200, USABLE_BADGE);
    const { recordButton } = await renderView();
    await waitFor(() => expect(badgeButton()).toHaveClass('active'));

    badgeAnswer = () => json(200, { ...USABLE_BADGE, is_online: false });
    await nextPoll();
    expect(screen.getByText('工牌离线，本次用麦克风')).toHaveAttribute('title', '工牌离线，本次用麦克风');
    expect(modeSwitch()).toBeNull();
    expect(recordButton).toHaveAttribute('title', '麦克风');

    badgeAnswer = () => json(200, USABLE_BADGE);
    await nextPoll();
    expect(screen.queryByText('工牌离线，本次用麦克风')).toBeNull();
    expect(micButton()).toHaveClass('active');

    badgeAnswer = () => json(500, {});
    await nextPoll();
    expect(screen.queryByText('工牌不可用，已切换麦克风')).toBeNull();
  });

  test('a later failed poll in badge mode switches with the generic hint', async () => {
    useFakeClock();
    badgeAnswer = () => json(200, USABLE_BADGE);
    await renderView();
    await waitFor(() => expect(badgeButton()).toHaveClass('active'));
    badgeAnswer = () => json(500, {});
    await nextPoll();
    expect(screen.getByText('工牌不可用，已切换麦克风')).toHaveClass('circle-hint');
    expect(modeSwitch()).toBeNull();
  });

  test.each<[string, string, string]>([
    ['start', '/badge-devices/me/actions/start-recording', '工牌未连接'],
    ['stop', '/badge-devices/me/actions/stop-recording', '工牌停止失败'],
  ])('a badge %s refused by the service returns to idle with its text in red', async (action, path, text) => {
    badgeAnswer = () => json(200, USABLE_BADGE);
    server.on('POST', path, json(409, { message: text }));
    const { user, recordButton, pill } = await renderView();
    await waitFor(() => expect(badgeButton()).toHaveClass('active'));
    await user.click(recordButton);
    if (action === 'stop') {
      await waitFor(() => expect(recordButton).toHaveClass('recording'));
      await user.click(recordButton);
    }
    await waitFor(() => expect(pill()).toHaveTextContent(text));
    expect(pill()).toHaveClass('circle-footer', 'error');
    expect(recordButton).toHaveClass('idle');
    expect(server.requestsTo('POST', path)).toHaveLength(1);
    expect(shell.calls.filter((call) => call.command.endsWith('_recording'))).toHaveLength(0);
  });

  test('during a badge recording a poll only hides the switch; the next idle poll switches', async () => {
    useFakeClock();
    badgeAnswer = () => json(200, USABLE_BADGE);
    const { user, recordButton, pill } = await renderView();
    await waitFor(() => expect(badgeButton()).toHaveClass('active'));
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    expect(server.requestsTo('POST', '/badge-devices/me/actions/start-recording')).toHaveLength(1);
    expect(micButton()).toBeDisabled();

    badgeAnswer = () => json(200, { ...USABLE_BADGE, is_recording: true });
    await nextPoll();
    expect(modeSwitch()).toBeNull();
    expect(screen.queryByText('工牌正在录音，请先结束上一段')).toBeNull();

    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    expect(server.requestsTo('POST', '/badge-devices/me/actions/stop-recording')[0].body).toEqual({});
    expect(pill()).toHaveTextContent('已停止');
    expect(pill()).toHaveClass('success');
    expect(shell.callsOf('stop_recording')).toHaveLength(0);

    await user.click(recordButton);
    await nextPoll();
    expect(screen.getByText('工牌正在录音，请先结束上一段')).toHaveClass('circle-hint');
    expect(recordButton).toHaveAttribute('title', '麦克风');
  });

  test('a first answer that arrives outside idle is read against the latest phase', async () => {
    useFakeClock();
    const firstAnswer = deferred();
    badgeAnswer = () => firstAnswer.promise;
    const { user, recordButton } = await renderView();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));

    firstAnswer.resolve(json(200, USABLE_BADGE));
    await waitFor(() => expect(modeSwitch()).toBeInTheDocument());
    expect(micButton()).toHaveClass('active');
    expect(badgeButton()).toBeDisabled();

    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    await user.click(recordButton);
    badgeAnswer = () => json(200, USABLE_BADGE);
    await nextPoll();
    expect(badgeButton()).toHaveClass('active');
  });

  test('polls once at once and then every 30 seconds', async () => {
    useFakeClock();
    await renderView();
    await settleFirstPoll();
    await act(() => vi.advanceTimersByTimeAsync(29_999));
    expect(badgePolls()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(badgePolls()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(badgePolls()).toBe(3);
  });

  test('the hint shows only in idle', async () => {
    badgeAnswer = () => json(200, { ...USABLE_BADGE, battery_level: 12 });
    const start = deferred<unknown>();
    shell.on('start_recording', () => start.promise);
    const { user, recordButton } = await renderView();
    const hint = () => screen.queryByText('工牌电量低，本次用麦克风');
    await waitFor(() => expect(hint()).toBeInTheDocument());
    await user.click(recordButton);
    expect(recordButton).toHaveClass('connecting');
    expect(hint()).toBeNull();
    start.resolve(null);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    expect(hint()).toBeNull();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('done'));
    expect(hint()).toBeNull();
    await user.click(recordButton);
    expect(hint()).toHaveClass('circle-hint');
  });

  test('no poll runs after the view is left', async () => {
    useFakeClock();
    const { unmount } = render(<RecorderView onLogout={vi.fn()} />);
    await settleFirstPoll();
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(90_000));
    expect(badgePolls()).toBe(1);
  });
});

describe('mode switch', () => {
  test('choosing a mode stores it and clears the hint', async () => {
    useFakeClock();
    badgeAnswer = () => json(200, USABLE_BADGE);
    const { user, recordButton } = await renderView();
    await waitFor(() => expect(badgeButton()).toHaveClass('active'));
    badgeAnswer = () => json(200, { ...USABLE_BADGE, is_online: false });
    await nextPoll();
    badgeAnswer = () => json(200, USABLE_BADGE);
    await nextPoll();
    badgeAnswer = () => json(200, { ...USABLE_BADGE, battery_level: 3 });
    await nextPoll();
    badgeAnswer = () => json(200, USABLE_BADGE);
    await nextPoll();

    await user.click(micButton());
    expect(localStorage.getItem('tessam-recorder:last-mode')).toBe('mic');
    await user.click(badgeButton());
    expect(localStorage.getItem('tessam-recorder:last-mode')).toBe('badge');
    expect(badgeButton()).toHaveClass('active');
    expect(recordButton).toHaveAttribute('title', '工牌');
  });
});

describe('identity text', () => {
  test.each([
    [{ name: '张医生', departmentName: '内科' }, '张医生 · 内科'],
    [{ name: '张医生' }, '张医生'],
    [{ name: '', departmentName: '内科' }, '内科'],
    [{ name: '' }, '麦克风'],
  ])('%j shows %s', async (employee, text) => {
    localStorage.setItem('tessam-recorder:employee', JSON.stringify({ id: 1, phone: '1', ...employee }));
    const { pill } = await renderView();
    expect(pill()).toHaveTextContent(new RegExp(`^${text}$`));
    expect(pill()).toHaveAttribute('title', text);
    await settleFirstPoll();
  });
});

describe('window dragging', () => {
  const drags = () => shell.callsOf('plugin:window|start_dragging').length;

  test.each([
    ['4 px right', 4, 0, 0, 1],
    ['4 px up', 0, -4, 0, 1],
    ['5 px right', 5, 0, 1, 0],
    ['5 px down', 0, 5, 1, 0],
    ['5 px left', -5, 0, 1, 0],
  ])('a press on the record button moved %s drags %i times and clicks %i times', async (_, dx, dy, dragCount, clicks) => {
    const { recordButton } = await renderView();
    await settleFirstPoll();
    fireEvent.mouseDown(recordButton, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseMove(recordButton, { clientX: 50 + dx, clientY: 50 + dy });
    if (dragCount) {
      // One drag per press, however far the pointer goes on.
      fireEvent.mouseMove(recordButton, { clientX: 70, clientY: 70 });
    }
    fireEvent.mouseUp(recordButton, { button: 0 });
    fireEvent.click(recordButton);
    await waitFor(() => expect(server.requestsTo('POST', '/emr/realtime/sessions')).toHaveLength(clicks));
    expect(drags()).toBe(dragCount);
    if (!clicks) {
      expect(recordButton).toHaveClass('idle');
      fireEvent.click(recordButton);
      await waitFor(() => expect(recordButton).toHaveClass('recording'));
    }
  });

  test('presses on the pill and the hint drag; presses on buttons or with another button do not', async () => {
    badgeAnswer = () => json(200, { ...USABLE_BADGE, is_online: false });
    const { pill } = await renderView();
    const hint = await screen.findByText('工牌离线，本次用麦克风');
    fireEvent.mouseDown(pill(), { button: 0 });
    expect(drags()).toBe(1);
    fireEvent.mouseDown(hint, { button: 0 });
    expect(drags()).toBe(2);
    fireEvent.mouseDown(pill(), { button: 2 });
    fireEvent.mouseDown(screen.getByRole('button', { name: '⏻ 退出登录' }), { button: 0 });
    expect(drags()).toBe(2);
  });

  test('a press on a mode button does not drag, one on the switch frame does', async () => {
    badgeAnswer = () => json(200, USABLE_BADGE);
    await renderView();
    await waitFor(() => expect(modeSwitch()).toBeInTheDocument());
    fireEvent.mouseDown(micButton().querySelector('.mode-check')!, { button: 0 });
    expect(drags()).toBe(0);
    fireEvent.mouseDown(modeSwitch()!, { button: 0 });
    expect(drags()).toBe(1);
  });
});

describe('logout', () => {
  test('in idle it logs out at once without a native call', async () => {
    const { user, onLogout } = await renderView();
    await settleFirstPoll();
    const logoutButton = screen.getByRole('button', { name: '⏻ 退出登录' });
    expect(logoutButton).toHaveAttribute('title', '退出当前账号');
    await user.click(logoutButton);
    expect(onLogout).toHaveBeenCalledOnce();
    expect(shell.callsOf('stop_recording')).toHaveLength(0);
  });

  test('during a microphone recording it stops the recording first', async () => {
    const stop = deferred<unknown>();
    shell.on('stop_recording', () => stop.promise);
    const { user, onLogout, recordButton } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    await user.click(screen.getByRole('button', { name: '⏻ 退出登录' }));
    expect(shell.callsOf('stop_recording')).toHaveLength(1);
    expect(onLogout).not.toHaveBeenCalled();
    stop.reject('录音上传失败');
    await waitFor(() => expect(onLogout).toHaveBeenCalledOnce());
  });

  test('during a badge recording it stops the badge while still logged in', async () => {
    badgeAnswer = () => json(200, USABLE_BADGE);
    const { user, onLogout, recordButton } = await renderView();
    await waitFor(() => expect(badgeButton()).toHaveClass('active'));
    await user.click(recordButton);
    await waitFor(() => expect(recordButton).toHaveClass('recording'));
    await user.click(screen.getByRole('button', { name: '⏻ 退出登录' }));
    await waitFor(() => expect(onLogout).toHaveBeenCalledOnce());
    const [stop] = server.requestsTo('POST', '/badge-devices/me/actions/stop-recording');
    expect(stop.headers.Authorization).toBe('Bearer tok en');
  });

  test('during a start it waits for the start and then stops it', async () => {
    const start = deferred<unknown>();
    shell.on('start_recording', () => start.promise);
    const { user, onLogout, recordButton } = await renderView();
    await settleFirstPoll();
    await user.click(recordButton);
    await waitFor(() => expect(shell.callsOf('start_recording')).toHaveLength(1));
    await user.click(screen.getByRole('button', { name: '⏻ 退出登录' }));
    expect(onLogout).not.toHaveBeenCalled();
    start.resolve(null);
    await waitFor(() => expect(onLogout).toHaveBeenCalledOnce());
    expect(shell.calls.map((call) => call.command).filter((command) => command.endsWith('_recording'))).toEqual([
      'start_recording',
      'stop_recording',
    ]);
  });

  test('a second press logs out at once, and a start that lands afterwards is stopped', async () => {
    const start = deferred<unknown>();
    shell.on('start_recording', () => start.promise);
    const onLogout = vi.fn();
    const view = render(<RecorderView onLogout={onLogout} />);
    const user = userEvent.setup();
    await settleFirstPoll();
    await user.click(screen.getByRole('button', { name: '录音' }));
    await waitFor(() => expect(shell.callsOf('start_recording')).toHaveLength(1));
    const logoutButton = screen.getByRole('button', { name: '⏻ 退出登录' });
    await user.click(logoutButton);
    await user.click(logoutButton);
    expect(onLogout).toHaveBeenCalledOnce();
    view.unmount();
    start.resolve(null);
    await waitFor(() => expect(shell.callsOf('stop_recording')).toHaveLength(1));
    expect(onLogout).toHaveBeenCalledOnce();
  });
});

describe('the pulsing ring', () => {
  // The stylesheet as the engine reads it: the ring is drawn by the stylesheet alone.
  function ringRules() {
    const style = document.createElement('style');
    style.textContent = stylesheet;
    document.head.append(style);
    const rules = [...(style.sheet?.cssRules ?? [])];
    style.remove();
    // The test document's rules have no classes of their own to tell them apart by.
    const styleRules = rules.filter((rule) => rule.type === CSSRule.STYLE_RULE) as CSSStyleRule[];
    /** One property as the rules for `selector` declare it; the last rule wins. */
    const declared = (selector: string, property: string) =>
      styleRules
        .filter((rule) => rule.selectorText.split(',').some((part) => part.trim() === selector))
        .map((rule) => rule.style.getPropertyValue(property))
        .filter((value) => value !== '')
        .at(-1);
    const keyframes = rules.find((rule) => rule.type === CSSRule.KEYFRAMES_RULE) as CSSKeyframesRule | undefined;
    return { declared, keyframes };
  }

  test('pulses only while recording, under the button face, and never takes a press', () => {
    const { declared } = ringRules();
    const ring = '.circle-btn.recording::before';
    const face = '.circle-btn.recording::after';
    expect(declared(ring, 'animation')).toBe('circle-pulse 1.6s steps(1, end) infinite');
    expect(declared('.circle-btn', 'animation')).toBeUndefined();
    // Both discs sit behind the button's text in the button's own stacking order, whether or
    // not a press scales it; the face, drawn after the ring, covers the ring's inner part.
    expect(declared('.circle-btn.recording', 'isolation')).toBe('isolate');
    expect([declared(ring, 'z-index'), declared(face, 'z-index')]).toEqual(['-1', '-1']);
    expect(declared(face, 'background')).toMatch(/^linear-gradient\(135deg/);
    expect(declared('.circle-btn.recording', 'background')).toBe('transparent');
    expect(declared(ring, 'pointer-events')).toBe('none');
    expect(declared(face, 'pointer-events')).toBe('none');
  });

  // A frame that changes anything else is repainted by the engine and costs memory and time
  // at every frame of every recording; the compositor animates these two on the ring's layer.
  // Each frame is held until the next, so the engine has something new to draw only at these
  // moments: the eased pulse's state at a fifteenth of a second's beats, where it changes visibly.
  test('changes only its scale and opacity in held frames, spreading 14 px past the button and fading out', () => {
    const { keyframes } = ringRules();
    expect(keyframes?.name).toBe('circle-pulse');
    const frames = [...(keyframes?.cssRules ?? [])] as CSSKeyframeRule[];
    const shown = frames.map((frame) => {
      const properties = [...Array(frame.style.length).keys()].map((index) => frame.style.item(index));
      const scale = Number(/^scale\(([\d.]+)\)$/.exec(frame.style.getPropertyValue('transform'))?.[1]);
      return { at: parseFloat(frame.keyText), properties, spread: (104 * scale - 104) / 2, opacity: Number(frame.style.opacity) };
    });
    // at (% of the cycle), spread (px), opacity
    const expected: [number, number, number][] = [
      [0, 0, 0x73 / 0xff],
      [100 / 24, 0.594, 0.4319],
      [200 / 24, 1.767, 0.3941],
      [300 / 24, 3.456, 0.3397],
      [400 / 24, 5.348, 0.2787],
      [500 / 24, 7.121, 0.2216],
      [600 / 24, 8.634, 0.1729],
      [700 / 24, 9.879, 0.1328],
      [800 / 24, 10.887, 0.1003],
      [900 / 24, 11.699, 0.0741],
      [1000 / 24, 12.348, 0.0532],
      [1100 / 24, 12.86, 0.0367],
      [1300 / 24, 13.555, 0.0143],
      [1600 / 24, 13.983, 0],
      [100, 0, 0],
    ];
    expect(shown).toEqual(
      expected.map(([at, spread, opacity]) => ({
        at: expect.closeTo(at, 3),
        properties: ['transform', 'opacity'],
        spread: expect.closeTo(spread, 1),
        opacity: expect.closeTo(opacity, 3),
      })),
    );
    expect(Math.max(...shown.map((frame) => frame.spread))).toBeLessThanOrEqual(14);
    // The frame on screen from 70 % of the cycle on shows nothing.
    expect(shown.filter((frame) => frame.at <= 70).at(-1)?.opacity).toBe(0);
  });
});
