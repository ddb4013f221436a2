import { getApiBaseUrl } from './server';
import { getToken } from './session';

export function getWsBaseUrl(): string {
  return getApiBaseUrl().replace(/^http/, 'ws');
}

/** The address the native side streams one realtime session's audio to. */
export function buildRealtimeWsUrl(encounterId: number): string {
  const token = getToken();
  if (!token) {
    throw new Error('登录已失效，请重新登录');
  }
  const query = new URLSearchParams({ access_token: token });
  return `${getWsBaseUrl()}/emr/realtime/${encounterId}?${query.toString()}`;
}
