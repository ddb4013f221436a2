import { expect, test } from 'vitest';
import type { BadgeStatus } from './badge';
import { decideRecordingMode, getLastMode, type RecordingMode } from './recordingMode';

const usable: BadgeStatus = { deviceNo: 'B1', isOnline: true, isRecording: false, batteryLevel: 80 };

test.each<[string, BadgeStatus | null, RecordingMode | null, RecordingMode, boolean, string | undefined]>([
  ['no status', null, 'badge', 'mic', false, undefined],
  ['no device', { isOnline: true, isRecording: false }, 'badge', 'mic', false, undefined],
  ['device id 0 and no number', { deviceId: 0, isOnline: false, isRecording: false }, null, 'mic', false, undefined],
  ['a device id alone', { ...usable, deviceNo: undefined, deviceId: 9 }, null, 'badge', true, undefined],
  ['offline and recording', { ...usable, isOnline: false, isRecording: true }, null, 'mic', false, '工牌离线，本次用麦克风'],
  ['recording', { ...usable, isRecording: true, batteryLevel: 5 }, null, 'mic', false, '工牌正在录音，请先结束上一段'],
  ['battery 19', { ...usable, batteryLevel: 19 }, null, 'mic', false, '工牌电量低，本次用麦克风'],
  ['battery 20', { ...usable, batteryLevel: 20 }, null, 'badge', true, undefined],
  ['battery unknown', { ...usable, batteryLevel: undefined }, null, 'badge', true, undefined],
  ['usable with last mode mic', usable, 'mic', 'mic', true, undefined],
  ['usable with last mode badge', usable, 'badge', 'badge', true, undefined],
])('%s', (_, status, lastMode, mode, badgeUsable, reason) => {
  const decision = decideRecordingMode(status, lastMode);
  expect(decision).toEqual({ mode, badgeUsable, reason, badge: status ?? undefined });
});

test.each([
  [null, null],
  ['mic', 'mic'],
  ['badge', 'badge'],
  ['Badge', null],
  ['', null],
])('a stored mode of %j reads as %j', (stored, expected) => {
  if (stored !== null) {
    localStorage.setItem('tessam-recorder:last-mode', stored);
  }
  expect(getLastMode()).toBe(expected);
});
