import { firstPresent, isObject, isPresent } from './json';
import { getApiBaseUrl } from './server';
import { getToken } from './session';

/** A failed answer of the clinic service: the text to show and the HTTP status. */
export class ApiError extends Error {
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

async function send(method: string, path: string, body?: unknown): Promise<Response> {
  const token = getToken();
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token) {
    headers.Authorization = `Bearer ${token}`;
  }
  return fetch(getApiBaseUrl() + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

// The service explains a failure in one of a few members; the first present one wins,
// and the status line stands in when the body says nothing readable.
async function refusalText(response: Response, members: readonly string[]): Promise<string> {
  const fallback = `请求失败 (${response.status})`;
  let parsed: unknown;
  try {
    parsed = JSON.parse(await response.text());
  } catch {
    return fallback;
  }
  if (!isObject(parsed)) {
    return fallback;
  }
  const explanation = firstPresent(...members.map((member) => parsed[member]));
  return explanation === undefined ? fallback : String(explanation);
}

async function answerOf<T>(response: Response): Promise<T> {
  const parsed: unknown = await response.json();
  if (isObject(parsed) && isPresent(parsed.data)) {
    return parsed.data as T;
  }
  return parsed as T;
}

export async function apiRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const response = await send(method, path, body);
  if (!response.ok) {
    throw new ApiError(await refusalText(response, ['message', 'error', 'detail']), response.status);
  }
  return answerOf<T>(response);
}

export const apiClient = {
  get: <T = unknown>(path: string) => apiRequest<T>('GET', path),
  post: <T = unknown>(path: string, body: unknown) => apiRequest<T>('POST', path, body),
  patch: <T = unknown>(path: string, body: unknown) => apiRequest<T>('PATCH', path, body),
};

/** The session-creation client: it reads only `message` and `error` of a failure. */
export async function postJson<T = unknown>(path: string, body: unknown): Promise<T> {
  const response = await send('POST', path, body);
  if (!response.ok) {
    throw new Error(await refusalText(response, ['message', 'error']));
  }
  return answerOf<T>(response);
}
