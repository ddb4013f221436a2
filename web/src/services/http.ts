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

/** How long a call may take, its answer's body included, before it counts as failed. */
export const REQUEST_TIMEOUT_MS = 20_000;
export const REQUEST_TIMED_OUT_TEXT = '请求超时，请检查网络';

/**
 * A call of `apiRequest` that got no whole answer in time. The service may still have carried
 * it out, which matters to a caller that can ask it what it did.
 */
export class RequestTimedOutError extends ApiError {
  constructor() {
    // No answer came, so there is no HTTP status to carry.
    super(REQUEST_TIMED_OUT_TEXT, 0);
  }
}

function send(method: string, path: string, body: unknown, signal: AbortSignal): Promise<Response> {
  const token = getToken();
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token) {
    headers.Authorization = `Bearer ${token}`;
  }
  return fetch(getApiBaseUrl() + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
}

// Sends the request and reads its answer within one time limit. A service that never answers,
// or stops halfway through the body, would otherwise leave the clinician waiting for ever; the
// caller's own failure stands in for it, and the request is cancelled.
async function exchange<T>(
  method: string,
  path: string,
  body: unknown,
  read: (response: Response) => Promise<T>,
  timedOut: () => Error,
): Promise<T> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      reject(timedOut());
      controller.abort();
    }, REQUEST_TIMEOUT_MS);
  });
  try {
    return await Promise.race([send(method, path, body, controller.signal).then(read), limit]);
  } finally {
    clearTimeout(timer);
  }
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

export function apiRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  return exchange(
    method,
    path,
    body,
    async (response) => {
      if (!response.ok) {
        throw new ApiError(await refusalText(response, ['message', 'error', 'detail']), response.status);
      }
      return answerOf<T>(response);
    },
    () => new RequestTimedOutError(),
  );
}

export const apiClient = {
  get: <T = unknown>(path: string) => apiRequest<T>('GET', path),
  post: <T = unknown>(path: string, body: unknown) => apiRequest<T>('POST', path, body),
  patch: <T = unknown>(path: string, body: unknown) => apiRequest<T>('PATCH', path, body),
};

/** The session-creation client: it reads only `message` and `error` of a failure. */
export function postJson<T = unknown>(path: string, body: unknown): Promise<T> {
  return exchange(
    'POST',
    path,
    body,
    async (response) => {
      if (!response.ok) {
        throw new Error(await refusalText(response, ['message', 'error']));
      }
      return answerOf<T>(response);
    },
    () => new Error(REQUEST_TIMED_OUT_TEXT),
  );
}
