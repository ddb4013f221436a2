import { expect, test } from 'vitest';
import { getApiBaseUrl, getServerId, serverOptions, setServerId } from './server';

test('offers the production server first and the development server second', () => {
  expect(serverOptions.map((option) => option.id)).toEqual(['public', 'local']);
  expect(serverOptions[0].url).toMatch(/^https:\/\/.+\/api\/v1$/);
  expect(serverOptions[1].url).toBe('http://127.0.0.1:18080/api/v1');
});

test.each([
  [null, 'public'],
  ['local', 'local'],
  ['public', 'public'],
  ['LOCAL', 'public'],
  ['', 'public'],
  ['staging', 'public'],
])('a stored server text of %j reads as %s', (stored, expected) => {
  if (stored !== null) {
    localStorage.setItem('tessam-recorder:server', stored);
  }
  expect(getServerId()).toBe(expected);
  expect(getApiBaseUrl()).toBe(serverOptions.find((option) => option.id === expected)!.url);
});

test('setServerId stores the id as given', () => {
  setServerId('local');
  expect(localStorage.getItem('tessam-recorder:server')).toBe('local');
  expect(getApiBaseUrl()).toBe('http://127.0.0.1:18080/api/v1');
});
