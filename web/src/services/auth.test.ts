import { beforeEach, describe, expect, test } from 'vitest';
import { installFakeServer, json, type FakeServer } from '../test/fakeServer';
import { fetchCaptcha, login } from './auth';
import { getLastPhone, getServerId, getStoredEmployee, getToken, logout } from './index';
import { getLastMode } from './recordingMode';

let server: FakeServer;

beforeEach(() => {
  server = installFakeServer();
});

describe('fetchCaptcha', () => {
  test.each([
    ['an image URL', { captcha_id: 'c1', captcha_image: 'https://x/c.png' }, { id: 'c1', image: 'https://x/c.png' }],
    ['image data only', { captcha_id: 9, image_data: 'QUJD' }, { id: '9', image: 'data:image/png;base64,QUJD' }],
    ['an empty image beside image data', { captcha_id: 'c', captcha_image: '', image_data: 'QUJD' }, { id: 'c', image: '' }],
    ['a null image beside image data', { captcha_id: 'c', captcha_image: null, image_data: 'QUJD' }, { id: 'c', image: 'data:image/png;base64,QUJD' }],
    ['empty image data', { captcha_id: 'c', image_data: '' }, { id: 'c', image: '' }],
    ['nothing', {}, { id: '', image: '' }],
    ['a data wrapper', { data: { captcha_id: 'w', captcha_image: 'u' } }, { id: 'w', image: 'u' }],
  ])('reads %s', async (_, answer, expected) => {
    server.on('GET', '/auth/captcha', json(200, answer));
    await expect(fetchCaptcha()).resolves.toEqual(expected);
  });

  test('an answer of null fails', async () => {
    server.on('GET', '/auth/captcha', json(200, null));
    await expect(fetchCaptcha()).rejects.toBeInstanceOf(TypeError);
  });
});

describe('login', () => {
  test('sends the four arguments unchanged with remember', async () => {
    server.on('POST', '/auth/login/institution', json(200, { token: 't', user: { id: 1 } }));
    await login(' 138 ', ' pw ', 'cid', ' AB ');
    expect(server.requests[0].body).toEqual({
      phone: ' 138 ',
      password: ' pw ',
      captcha_id: 'cid',
      captcha_code: ' AB ',
      remember: true,
    });
    expect(Object.keys(server.requests[0].body as object)).toEqual([
      'phone',
      'password',
      'captcha_id',
      'captcha_code',
      'remember',
    ]);
  });

  test.each<[string, unknown, string, string]>([
    [
      'a full user object',
      {
        token: 'tok',
        user: {
          id: 5,
          name: '张医生',
          phone: '139',
          role_code: 'doc',
          role_name: '医生',
          department_name: '内科',
          tenant_id: '12',
          tenant_name: '一院',
        },
      },
      'tok',
      '{"id":5,"name":"张医生","phone":"139","roleCode":"doc","roleName":"医生","departmentName":"内科","tenantId":12,"tenantName":"一院"}',
    ],
    [
      'fallback keys and nulls',
      { token: null, access_token: 'acc', user: { id: null, user_id: 8, name: null, full_name: '李', department_name: null, tenant_id: null } },
      'acc',
      '{"id":8,"name":"李","phone":"138","departmentName":"null","tenantId":0}',
    ],
    [
      'a text user and no token',
      { user: 'nobody', name: '王', tenant_id: 'abc' },
      '',
      '{"id":0,"name":"王","phone":"138","tenantId":null}',
    ],
    [
      'a data wrapper',
      { data: { access_token: 'd', user: { id: 2, phone: 139 } } },
      'd',
      '{"id":2,"name":"","phone":"139"}',
    ],
    ...['ok', 5, true, { data: 'ok' }].map((answer): [string, unknown, string, string] => [
      `an answer of ${JSON.stringify(answer)}`,
      answer,
      '',
      '{"id":0,"name":"","phone":"138"}',
    ]),
  ])('reads %s', async (_, answer, token, employeeText) => {
    server.on('POST', '/auth/login/institution', json(200, answer));
    const employee = await login('138', 'pw', 'c', 'code');
    expect(getToken()).toBe(token);
    expect(localStorage.getItem('tessam-recorder:employee')).toBe(employeeText);
    expect(getStoredEmployee()).toEqual(JSON.parse(employeeText));
    expect(employee.id).toBe(JSON.parse(employeeText).id);
    expect(getLastPhone()).toBe('138');
  });

  test('a rejected login stores and removes nothing', async () => {
    localStorage.setItem('tessam-recorder:token', 'old');
    localStorage.setItem('tessam-recorder:last-phone', '111');
    server.on('POST', '/auth/login/institution', json(401, { message: '密码错误' }));
    await expect(login('138', 'pw', 'c', 'code')).rejects.toThrow('密码错误');
    expect(getToken()).toBe('old');
    expect(getLastPhone()).toBe('111');
    expect(getStoredEmployee()).toBeNull();
  });
});

describe('stored identity', () => {
  test.each([
    [null, null],
    ['', null],
    ['{not json', null],
    ['{"id":1,"name":"a","phone":"1"}', { id: 1, name: 'a', phone: '1' }],
  ])('a stored employee text of %j reads as %j', (stored, expected) => {
    if (stored !== null) {
      localStorage.setItem('tessam-recorder:employee', stored);
    }
    expect(getStoredEmployee()).toEqual(expected);
  });

  test('logout forgets the login and keeps the server, phone and mode', async () => {
    localStorage.setItem('tessam-recorder:server', 'local');
    localStorage.setItem('tessam-recorder:last-mode', 'badge');
    server.on('POST', '/auth/login/institution', json(200, { token: 't', user: { id: 1 } }));
    await login('138', 'pw', 'c', 'code');
    logout();
    expect(getToken()).toBeNull();
    expect(getStoredEmployee()).toBeNull();
    expect(getServerId()).toBe('local');
    expect(getLastPhone()).toBe('138');
    expect(getLastMode()).toBe('badge');
  });
});
