import { beforeEach, describe, expect, test } from 'vitest';
import { empty, installFakeServer, json, type FakeServer } from '../test/fakeServer';
import { badgeApi, optionalNumber, optionalText, tryGetBadgeStatus } from './badge';

let server: FakeServer;

beforeEach(() => {
  server = installFakeServer();
});

describe('badge status', () => {
  test('reads every member from its snake_case key', async () => {
    server.on(
      'GET',
      '/badge-devices/me',
      json(200, {
        data: {
          device_no: ' B-01 ',
          device_id: 3,
          status: 'idle',
          is_online: true,
          is_recording: false,
          recording_duration_seconds: '0',
          battery_level: '15',
          firmware_version: 1.2,
          last_online_at: '2024-01-01T08:00:00Z',
          signal_strength: -60,
        },
      }),
    );
    await expect(badgeApi.myStatus()).resolves.toEqual({
      deviceNo: 'B-01',
      deviceId: 3,
      status: 'idle',
      isOnline: true,
      isRecording: false,
      recordingDurationSeconds: 0,
      batteryLevel: 15,
      firmwareVersion: '1.2',
      lastOnlineAt: '2024-01-01T08:00:00Z',
      signalStrength: -60,
    });
  });

  test.each([
    ['camelCase when snake_case is missing', { deviceNo: 'X', batteryLevel: 50 }, { deviceNo: 'X', batteryLevel: 50 }],
    ['camelCase when snake_case is null', { device_id: null, deviceId: '4' }, { deviceId: 4 }],
    ['an empty snake_case text is not replaced', { device_no: '', deviceNo: 'X' }, { deviceNo: undefined }],
    ['either flag true counts', { is_online: false, isOnline: true }, { isOnline: true }],
    ['a flag written as text is false', { is_recording: 'true' }, { isRecording: false }],
    ['"null" and "undefined" texts are absent', { device_no: 'null', firmware_version: ' undefined ' }, { deviceNo: undefined, firmwareVersion: undefined }],
    ['a number that is not finite is absent', { battery_level: 'abc', signal_strength: 'Infinity' }, { batteryLevel: undefined, signalStrength: undefined }],
    ['status has no camelCase twin', { Status: 'x' }, { status: undefined }],
  ])('%s', async (_, answer, expected) => {
    server.on('GET', '/badge-devices/me', json(200, answer));
    expect(await badgeApi.myStatus()).toMatchObject(expected);
  });

  test.each([
    [undefined, undefined],
    [null, undefined],
    ['', undefined],
    ['  ', undefined],
    [' a ', 'a'],
    [0, '0'],
    [false, 'false'],
  ])('optionalText(%j) is %j', (value, expected) => {
    expect(optionalText(value)).toBe(expected);
  });

  test.each([
    [undefined, undefined],
    [null, undefined],
    ['', undefined],
    [' ', 0],
    ['15', 15],
    [Number.NaN, undefined],
    [true, 1],
  ])('optionalNumber(%j) is %j', (value, expected) => {
    expect(optionalNumber(value)).toBe(expected);
  });

  test.each([
    ['a failed answer', json(500, { message: 'x' })],
    ['an answer of null', json(200, null)],
  ])('tryGetBadgeStatus gives null for %s', async (_, answer) => {
    server.on('GET', '/badge-devices/me', answer);
    await expect(tryGetBadgeStatus()).resolves.toBeNull();
  });
});

describe('badge actions', () => {
  test('start and stop post the expected bodies', async () => {
    server.on('POST', '/badge-devices/me/actions/start-recording', json(200, { ok: true }));
    server.on('POST', '/badge-devices/me/actions/stop-recording', json(200, { data: null }));
    await badgeApi.startMyRecording();
    await badgeApi.stopMyRecording();
    await badgeApi.stopMyRecording(12);
    expect(server.requests.map((request) => request.body)).toEqual([{}, {}, { encounter_id: 12 }]);
  });

  test('an empty 204 answer counts as a failure', async () => {
    server.on('POST', '/badge-devices/me/actions/stop-recording', empty(204));
    await expect(badgeApi.stopMyRecording()).rejects.toThrow();
  });
});
