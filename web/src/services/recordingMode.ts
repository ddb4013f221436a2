import type { BadgeStatus } from './badge';
import { STORAGE_KEYS } from './storageKeys';

export type RecordingMode = 'mic' | 'badge';

export interface ModeDecision {
  mode: RecordingMode;
  badgeUsable: boolean;
  /** Why the badge cannot be used, shown to the user as a hint. */
  reason?: string;
  badge?: BadgeStatus;
}

const LOW_BATTERY_PERCENT = 20;

export function getLastMode(): RecordingMode | null {
  const stored = localStorage.getItem(STORAGE_KEYS.lastMode);
  return stored === 'mic' || stored === 'badge' ? stored : null;
}

export function setLastMode(mode: RecordingMode): void {
  localStorage.setItem(STORAGE_KEYS.lastMode, mode);
}

function microphoneBecause(badge: BadgeStatus, reason: string): ModeDecision {
  return { mode: 'mic', badgeUsable: false, reason, badge };
}

export function decideRecordingMode(status: BadgeStatus | null, lastMode: RecordingMode | null): ModeDecision {
  const badge = status ?? undefined;
  if (!status || (!status.deviceNo && !status.deviceId)) {
    return { mode: 'mic', badgeUsable: false, badge };
  }
  if (!status.isOnline) {
    return microphoneBecause(status, '工牌离线，本次用麦克风');
  }
  if (status.isRecording) {
    return microphoneBecause(status, '工牌正在录音，请先结束上一段');
  }
  if (status.batteryLevel !== undefined && status.batteryLevel < LOW_BATTERY_PERCENT) {
    return microphoneBecause(status, '工牌电量低，本次用麦克风');
  }
  return { mode: lastMode ?? 'badge', badgeUsable: true, badge };
}
