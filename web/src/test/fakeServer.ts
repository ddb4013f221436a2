import { vi } from 'vitest';
import { serverOptions, type ServerId } from '../services/server';

// The clinic service as the tests see it: `fetch` is replaced here and nowhere else.

export interface RecordedRequest {
  server: ServerId;
  method: string;
  path: string;
  headers: Record<string, string>;
  /** The parsed JSON body, or undefined when none was sent. */
  body: unknown;
  hasBody: boolean;
}

export type FakeAnswer = Response | Promise<Response>;
type Handler = (request: RecordedRequest) => FakeAnswer;

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function text(status: number, body: string): Response {
  return new Response(body, { status });
}

export function empty(status: number): Response {
  return new Response(null, { status });
}

/** A promise of an answer that the test releases when it wants. */
export function deferred<T = Response>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((done, fail) => {
    resolve = done;
    reject = fail;
  });
  return { promise, resolve, reject };
}

function locate(url: string): { server: ServerId; path: string } {
  for (const option of serverOptions) {
    if (url.startsWith(option.url)) {
      return { server: option.id, path: url.slice(option.url.length) };
    }
  }
  throw new TypeError(`request to an unknown server: ${url}`);
}

export interface FakeServer {
  requests: RecordedRequest[];
  on(method: string, path: string, handler: Handler | Response): void;
  requestsTo(method: string, path: string): RecordedRequest[];
}

export function installFakeServer(): FakeServer {
  const handlers = new Map<string, Handler>();
  const requests: RecordedRequest[] = [];
  const fakeFetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const { server, path } = locate(String(input));
    const rawBody = init.body;
    const request: RecordedRequest = {
      server,
      method: init.method ?? 'GET',
      path,
      headers: { ...(init.headers as Record<string, string>) },
      body: typeof rawBody === 'string' ? JSON.parse(rawBody) : undefined,
      hasBody: rawBody !== undefined && rawBody !== null,
    };
    requests.push(request);
    const handler = handlers.get(`${request.method} ${path}`);
    if (!handler) {
      throw new TypeError(`Failed to fetch: nothing answers ${request.method} ${path}`);
    }
    return handler(request);
  });
  vi.stubGlobal('fetch', fakeFetch);
  return {
    requests,
    on(method, path, handler) {
      // A Response body can be read once, so a fixed answer is cloned per request.
      const answer: Handler = handler instanceof Response ? () => handler.clone() : handler;
      handlers.set(`${method} ${path}`, answer);
    },
    requestsTo(method, path) {
      return requests.filter((request) => request.method === method && request.path === path);
    },
  };
}
