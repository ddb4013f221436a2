import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { deferred, installFakeServer, json, type FakeServer } from '../test/fakeServer';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { LoginView } from './LoginView';

let server: FakeServer;
let shell: FakeShell;
let captchaCount: number;

beforeEach(() => {
  server = installFakeServer();
  shell = installFakeShell();
  captchaCount = 0;
  server.on('GET', '/auth/captcha', () => {
    captchaCount += 1;
    return json(200, { captcha_id: `c${captchaCount}`, captcha_image: `https://img/${captchaCount}.png` });
  });
  server.on('POST', '/auth/login/institution', json(200, { token: 't', user: { id: 1, name: '张' } }));
});

function renderView() {
  const onLoggedIn = vi.fn();
  render(<LoginView onLoggedIn={onLoggedIn} />);
  return { onLoggedIn, user: userEvent.setup() };
}

const phoneField = () => screen.getByPlaceholderText('手机号');
const passwordField = () => screen.getByPlaceholderText('密码');
const codeField = () => screen.getByPlaceholderText('请输入图中验证码');
const loginButton = () => screen.getByRole('button', { name: /^登录/ });
const captchaImage = () => screen.findByRole('img', { name: '验证码' });
const loginRequests = () => server.requestsTo('POST', '/auth/login/institution');

async function fillIn(user: ReturnType<typeof userEvent.setup>, phone: string, password: string, code: string) {
  await user.clear(phoneField());
  if (phone) await user.type(phoneField(), phone);
  if (password) await user.type(passwordField(), password);
  if (code) await user.type(codeField(), code);
}

test('starts with the last phone number focused and a captcha image', async () => {
  localStorage.setItem('tessam-recorder:last-phone', '13800000000');
  renderView();
  expect(phoneField()).toHaveValue('13800000000');
  expect(phoneField()).toHaveFocus();
  expect(await captchaImage()).toHaveAttribute('src', 'https://img/1.png');
  expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('澄听接诊录音');
});

describe('validation', () => {
  test.each([
    ['a phone of blanks', '   ', 'pw', 'ab'],
    ['an empty password', '138', '', 'ab'],
    ['a code of blanks', '138', 'pw', '  '],
  ])('%s shows the validation text and sends nothing', async (_, phone, password, code) => {
    const { user, onLoggedIn } = renderView();
    await captchaImage();
    await fillIn(user, phone, password, code);
    await user.click(loginButton());
    expect(screen.getByText('请填写手机号、密码和验证码')).toHaveClass('login-error');
    expect(loginRequests()).toHaveLength(0);
    expect(captchaCount).toBe(1);
    expect(onLoggedIn).not.toHaveBeenCalled();
  });

  test('a password of blanks is sent, and phone and code are trimmed', async () => {
    const { user, onLoggedIn } = renderView();
    await captchaImage();
    await fillIn(user, ' 138 ', '  ', ' Ab ');
    await user.click(loginButton());
    await waitFor(() => expect(onLoggedIn).toHaveBeenCalledOnce());
    expect(loginRequests()[0].body).toEqual({
      phone: '138',
      password: '  ',
      captcha_id: 'c1',
      captcha_code: 'Ab',
      remember: true,
    });
  });
});

test('without a captcha the reload button is shown and the login goes out with an empty id', async () => {
  server.on('GET', '/auth/captcha', json(500, {}));
  const { user, onLoggedIn } = renderView();
  expect(await screen.findByRole('button', { name: '点我刷新' })).toHaveAttribute('title', '点击重新加载验证码');
  await fillIn(user, '138', 'pw', 'ab');
  await user.click(loginButton());
  await waitFor(() => expect(onLoggedIn).toHaveBeenCalledOnce());
  expect(loginRequests()[0].body).toMatchObject({ captcha_id: '' });
});

test('a captcha without an image shows the reload button, which loads a new one', async () => {
  server.on('GET', '/auth/captcha', () => {
    captchaCount += 1;
    return json(200, captchaCount === 1 ? { captcha_id: 'x' } : { captcha_id: 'y', image_data: 'QUJD' });
  });
  const { user } = renderView();
  await user.click(await screen.findByRole('button', { name: '点我刷新' }));
  expect(await captchaImage()).toHaveAttribute('src', 'data:image/png;base64,QUJD');
});

test('a failed login keeps the password, empties the code and holds the busy label until a new captcha', async () => {
  server.on('POST', '/auth/login/institution', json(401, { message: '验证码错误' }));
  const { user, onLoggedIn } = renderView();
  await captchaImage();
  const nextCaptcha = deferred();
  server.on('GET', '/auth/captcha', () => nextCaptcha.promise);
  await fillIn(user, '138', 'secret', 'ab');
  await user.click(loginButton());

  await waitFor(() => expect(codeField()).toHaveValue(''));
  expect(loginButton()).toHaveTextContent('登录中…');
  expect(loginButton()).toBeDisabled();
  expect(screen.getByText('验证码错误')).toBeInTheDocument();

  nextCaptcha.resolve(json(200, { captcha_id: 'c2', captcha_image: 'https://img/new.png' }));
  await waitFor(() => expect(loginButton()).toHaveTextContent(/^登录$/));
  expect(loginButton()).toBeEnabled();
  expect(await captchaImage()).toHaveAttribute('src', 'https://img/new.png');
  expect(passwordField()).toHaveValue('secret');
  expect(phoneField()).toHaveValue('138');
  expect(onLoggedIn).not.toHaveBeenCalled();
});

describe('a service that never answers', () => {
  const never = () => new Promise<Response>(() => undefined);
  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

  test('a login unanswered for 20 s fails with the time-out text; the next login goes through', async () => {
    const { user, onLoggedIn } = renderView();
    await captchaImage();
    server.on('POST', '/auth/login/institution', () => never());
    await fillIn(user, '138', 'secret', 'ab');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fireEvent.click(loginButton());
    await act(() => vi.advanceTimersByTimeAsync(19_999));
    expect(loginButton()).toHaveTextContent('登录中…');
    expect(captchaCount).toBe(1);

    await act(() => vi.advanceTimersByTimeAsync(1));
    await flush();
    expect(screen.getByText('请求超时，请检查网络')).toHaveClass('login-error');
    expect(captchaCount).toBe(2);
    expect(codeField()).toHaveValue('');
    expect(passwordField()).toHaveValue('secret');
    expect(loginButton()).toHaveTextContent(/^登录$/);

    vi.useRealTimers();
    server.on('POST', '/auth/login/institution', json(200, { token: 't', user: { id: 1, name: '张' } }));
    await user.type(codeField(), 'cd');
    await user.click(loginButton());
    await waitFor(() => expect(onLoggedIn).toHaveBeenCalledTimes(1));
  });
});

test('a failure with an empty message shows no error paragraph', async () => {
  server.on('POST', '/auth/login/institution', json(400, { message: '' }));
  const { user } = renderView();
  await captchaImage();
  await fillIn(user, '138', 'pw', 'ab');
  await user.click(loginButton());
  await waitFor(() => expect(captchaCount).toBe(2));
  await waitFor(() => expect(loginButton()).toHaveTextContent(/^登录$/));
  expect(document.querySelector('.login-error')).toBeNull();
});

describe('server choice', () => {
  test('choosing the development server stores it at once and asks it for a captcha', async () => {
    const { user } = renderView();
    await captchaImage();
    await user.click(screen.getByRole('button', { name: '⚙ 服务器设置' }));
    const local = screen.getByRole('radio', { name: '开发测试地址（仅限开发使用）' });
    const production = screen.getByRole('radio', { name: '默认服务地址' });
    expect(production).toBeChecked();

    await user.click(local);
    expect(localStorage.getItem('tessam-recorder:server')).toBe('local');
    await waitFor(() => expect(captchaCount).toBe(2));
    expect(server.requestsTo('GET', '/auth/captcha').map((request) => request.server)).toEqual(['public', 'local']);
    expect(local).toBeChecked();
    expect(local.closest('label')).toHaveClass('server-option', 'active');
    expect(screen.getByRole('button', { name: '⚙ 服务器设置（收起）' })).toBeInTheDocument();

    await user.click(local);
    expect(captchaCount).toBe(2);
  });

  test('an unknown stored server shows the production one and is replaced at the first attempt', async () => {
    localStorage.setItem('tessam-recorder:server', 'staging');
    const { user, onLoggedIn } = renderView();
    await captchaImage();
    await user.click(screen.getByRole('button', { name: '⚙ 服务器设置' }));
    expect(screen.getByRole('radio', { name: '默认服务地址' })).toBeChecked();
    await fillIn(user, '138', 'pw', 'ab');
    await user.click(loginButton());
    await waitFor(() => expect(onLoggedIn).toHaveBeenCalled());
    expect(localStorage.getItem('tessam-recorder:server')).toBe('public');
  });
});

describe('Enter', () => {
  test('submits from the password and code fields but not from the phone field', async () => {
    const { user, onLoggedIn } = renderView();
    await captchaImage();
    await fillIn(user, '138', 'pw', 'ab');
    await user.type(phoneField(), '{Enter}');
    expect(loginRequests()).toHaveLength(0);
    await user.type(passwordField(), '{Enter}');
    await waitFor(() => expect(onLoggedIn).toHaveBeenCalledOnce());
  });

  test('is ignored while a login is under way', async () => {
    const answer = deferred();
    server.on('POST', '/auth/login/institution', () => answer.promise);
    const { user, onLoggedIn } = renderView();
    await captchaImage();
    await fillIn(user, '138', 'pw', 'ab');
    await user.type(codeField(), '{Enter}');
    await user.type(passwordField(), '{Enter}');
    expect(loginRequests()).toHaveLength(1);
    answer.resolve(json(200, { token: 't', user: { id: 1 } }));
    await waitFor(() => expect(onLoggedIn).toHaveBeenCalledOnce());
  });
});

test('only the newest of overlapping captcha loads is shown', async () => {
  const { user } = renderView();
  const image = await captchaImage();
  const older = deferred();
  const newer = deferred();
  const answers = [older, newer];
  server.on('GET', '/auth/captcha', () => answers.shift()!.promise);
  await user.click(image);
  await user.click(image);
  newer.resolve(json(200, { captcha_id: 'n', captcha_image: 'https://img/newer.png' }));
  await waitFor(() => expect(image).toHaveAttribute('src', 'https://img/newer.png'));
  older.resolve(json(200, { captcha_id: 'o', captcha_image: 'https://img/older.png' }));
  await older.promise;
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(await captchaImage()).toHaveAttribute('src', 'https://img/newer.png');
});

test.each([
  [0, 1],
  [2, 0],
  [1, 0],
])('a press with mouse button %i on the title bar starts %i drags', async (button, drags) => {
  renderView();
  const titleBar = screen.getByText('澄听接诊录音', { selector: '.drag-bar' });
  fireEvent.mouseDown(titleBar, { button });
  await waitFor(() => expect(shell.callsOf('plugin:window|start_dragging')).toHaveLength(drags));
  if (drags) {
    expect(shell.calls[0].payload).toEqual({ label: 'main' });
  }
});
