import { apiClient, RequestTimedOutError } from './http';
import { firstPresent, isPresent, type JsonObject } from './json';

/** The user's recording badge as the service reports it. */
export interface BadgeStatus {
  deviceNo?: string;
  deviceId?: number;
  status?: string;
  isOnline: boolean;
  isRecording: boolean;
  recordingDurationSeconds?: number;
  batteryLevel?: number;
  firmwareVersion?: string;
  lastOnlineAt?: string;
  signalStrength?: number;
}

export function optionalText(value: unknown): string | undefined {
  const text = (isPresent(value) ? String(value) : '').trim();
  if (text === '' || text === 'undefined' || text === 'null') {
    return undefined;
  }
  return text;
}

export function optionalNumber(value: unknown): number | undefined {
  if (!isPresent(value) || value === '') {
    return undefined;
  }
  const number = Number(value);
  return Number.isFinite(number) ? number : undefined;
}

// The service has written these records in both spellings; the snake_case key wins
// unless it is missing or null.
function either(answer: JsonObject, snakeKey: string, camelKey: string): unknown {
  return firstPresent(answer[snakeKey], answer[camelKey]);
}

function flag(answer: JsonObject, snakeKey: string, camelKey: string): boolean {
  return answer[snakeKey] === true || answer[camelKey] === true;
}

function badgeStatusFrom(answer: JsonObject): BadgeStatus {
  return {
    deviceNo: optionalText(either(answer, 'device_no', 'deviceNo')),
    deviceId: optionalNumber(either(answer, 'device_id', 'deviceId')),
    status: optionalText(answer.status),
    isOnline: flag(answer, 'is_online', 'isOnline'),
    isRecording: flag(answer, 'is_recording', 'isRecording'),
    recordingDurationSeconds: optionalNumber(
      either(answer, 'recording_duration_seconds', 'recordingDurationSeconds'),
    ),
    batteryLevel: optionalNumber(either(answer, 'battery_level', 'batteryLevel')),
    firmwareVersion: optionalText(either(answer, 'firmware_version', 'firmwareVersion')),
    lastOnlineAt: optionalText(either(answer, 'last_online_at', 'lastOnlineAt')),
    signalStrength: optionalNumber(either(answer, 'signal_strength', 'signalStrength')),
  };
}

export const badgeApi = {
  async myStatus(): Promise<BadgeStatus> {
    return badgeStatusFrom(await apiClient.get<JsonObject>('/badge-devices/me'));
  },
  async startMyRecording(): Promise<void> {
    await apiClient.post('/badge-devices/me/actions/start-recording', {});
  },
  async stopMyRecording(encounterId?: number): Promise<void> {
    const body = encounterId === undefined ? {} : { encounter_id: encounterId };
    await apiClient.post('/badge-devices/me/actions/stop-recording', body);
  },
};

/** The badge status, or null when it cannot be had for any reason. */
export async function tryGetBadgeStatus(): Promise<BadgeStatus | null> {
  try {
    return await badgeApi.myStatus();
  } catch {
    return null;
  }
}

/**
 * After a badge action whose answer timed out: the badge's status when it records now, else
 * null. The action may have reached the badge all the same, and only its status can tell;
 * an action the service refused did nothing, so it is not asked.
 */
export async function badgeRecordingAfter(failure: unknown): Promise<BadgeStatus | null> {
  if (!(failure instanceof RequestTimedOutError)) {
    return null;
  }
  const status = await tryGetBadgeStatus();
  return status?.isRecording ? status : null;
}
