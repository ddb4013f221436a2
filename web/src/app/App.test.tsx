import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, expect, test } from 'vitest';
import { installFakeServer, json, type FakeServer } from '../test/fakeServer';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { App } from './App';

let server: FakeServer;
let shell: FakeShell;

beforeEach(() => {
  server = installFakeServer();
  shell = installFakeShell();
  server.on('GET', '/auth/captcha', json(200, { captcha_id: 'c', captcha_image: 'https://img/c.png' }));
  server.on('GET', '/badge-devices/me', json(200, {}));
  server.on('POST', '/auth/login/institution', json(200, { token: 't', user: { id: 1, name: '张医生' } }));
});

const resizes = () => shell.callsOf('resize_window').map((call) => call.payload);
const accounts = () => shell.callsOf('set_upload_account').map((call) => call.payload);

test('logging in and out switches the view and resizes the window each time', async () => {
  const user = userEvent.setup();
  render(<App />);
  await waitFor(() => expect(resizes()).toEqual([{ width: 360, height: 430 }]));

  await user.type(screen.getByPlaceholderText('手机号'), '138');
  await user.type(screen.getByPlaceholderText('密码'), 'pw');
  await user.type(screen.getByPlaceholderText('请输入图中验证码'), 'ab');
  await user.click(screen.getByRole('button', { name: '登录' }));
  expect(await screen.findByRole('button', { name: '录音' })).toBeInTheDocument();
  expect(resizes()).toEqual([
    { width: 360, height: 430 },
    { width: 180, height: 290 },
  ]);

  await waitFor(() => expect(accounts()).toHaveLength(1));
  expect(accounts()[0]).toEqual({ apiBase: expect.stringMatching(/^https:\/\/.*\/api\/v1$/), employeeId: 1 });

  await user.click(screen.getByRole('button', { name: '⏻ 退出登录' }));
  const phoneField = await screen.findByPlaceholderText('手机号');
  // The recordings kept on this machine stay; nobody's are uploaded until the next login.
  expect(accounts()).toEqual([accounts()[0], { apiBase: null, employeeId: null }]);
  expect(shell.callsOf('delete_kept_recording')).toHaveLength(0);
  expect(phoneField).toHaveValue('138');
  expect(localStorage.getItem('tessam-recorder:token')).toBeNull();
  await waitFor(() => expect(resizes()).toHaveLength(3));
  expect(resizes()[2]).toEqual({ width: 360, height: 430 });
});

test.each([
  ['a stored employee', '{"id":1,"name":"张医生","phone":"1"}', '录音'],
  ['an unreadable employee', '{oops', '登录'],
])('starts with %s in the right view', async (_, stored, buttonName) => {
  localStorage.setItem('tessam-recorder:employee', stored);
  render(<App />);
  expect(await screen.findByRole('button', { name: buttonName })).toBeInTheDocument();
  await waitFor(() => expect(resizes()).toHaveLength(1));
});

test('a failed resize changes nothing', async () => {
  shell.on('resize_window', () => Promise.reject('no window'));
  render(<App />);
  await waitFor(() => expect(resizes()).toHaveLength(1));
  expect(screen.getByRole('button', { name: '登录' })).toBeInTheDocument();
});
