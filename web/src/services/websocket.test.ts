import { describe, expect, test } from 'vitest';
import { serverOptions } from './server';
import { buildRealtimeWsUrl } from './websocket';

describe.each([
  ['public', serverOptions[0].url.replace(/^https/, 'wss')],
  ['local', 'ws://127.0.0.1:18080/api/v1'],
])('buildRealtimeWsUrl on the %s server', (serverId, wsBase) => {
  test.each([
    ['abc.DEF-1_2*', 'abc.DEF-1_2*'],
    ['a b', 'a+b'],
    ['a+b', 'a%2Bb'],
    ['a&b=c', 'a%26b%3Dc'],
    ['令牌/é', '%E4%BB%A4%E7%89%8C%2F%C3%A9'],
  ])('encodes the token %j as %s', (token, encoded) => {
    localStorage.setItem('tessam-recorder:server', serverId);
    localStorage.setItem('tessam-recorder:token', token);
    expect(buildRealtimeWsUrl(57)).toBe(`${wsBase}/emr/realtime/57?access_token=${encoded}`);
  });
});

test('the production address is a wss address', () => {
  localStorage.setItem('tessam-recorder:token', 't');
  expect(buildRealtimeWsUrl(1)).toMatch(/^wss:\/\/[^/]+\/.*api\/v1\/emr\/realtime\/1\?access_token=t$/);
});

test.each([
  ['no token', null],
  ['an empty token', ''],
])('with %s it throws the expired-login text', (_, token) => {
  if (token !== null) {
    localStorage.setItem('tessam-recorder:token', token);
  }
  expect(() => buildRealtimeWsUrl(1)).toThrow('登录已失效，请重新登录');
});
