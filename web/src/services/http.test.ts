import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { empty, installFakeServer, json, text, type FakeServer } from '../test/fakeServer';
import { apiClient, ApiError, apiRequest, postJson } from './http';

let server: FakeServer;

beforeEach(() => {
  server = installFakeServer();
});

describe('requests', () => {
  test.each([
    ['no token stored', null, undefined],
    ['an empty token', '', undefined],
    ['a token', 'abc', 'Bearer abc'],
  ])('with %s the Authorization header is %s', async (_, token, expected) => {
    if (token !== null) {
      localStorage.setItem('tessam-recorder:token', token);
    }
    server.on('GET', '/ping', json(200, {}));
    await apiClient.get('/ping');
    const [request] = server.requests;
    expect(request.headers['Content-Type']).toBe('application/json');
    expect(request.headers.Authorization).toBe(expected);
  });

  test('a GET carries no body and a POST carries the JSON text of its body', async () => {
    server.on('GET', '/a', json(200, {}));
    server.on('POST', '/b', json(200, {}));
    server.on('PATCH', '/c', json(200, {}));
    await apiClient.get('/a');
    await apiClient.post('/b', { x: 1 });
    await apiClient.patch('/c', { y: 2 });
    expect(server.requests.map((request) => [request.method, request.hasBody, request.body])).toEqual([
      ['GET', false, undefined],
      ['POST', true, { x: 1 }],
      ['PATCH', true, { y: 2 }],
    ]);
  });

  test('goes to the server chosen at the time of the call', async () => {
    server.on('GET', '/a', json(200, {}));
    await apiClient.get('/a');
    localStorage.setItem('tessam-recorder:server', 'local');
    await apiClient.get('/a');
    expect(server.requests.map((request) => request.server)).toEqual(['public', 'local']);
  });
});

describe('answers', () => {
  test.each([
    ['a data member', { data: { a: 1 } }, { a: 1 }],
    ['a bare object', { a: 1 }, { a: 1 }],
    ['a null data member', { data: null, a: 1 }, { data: null, a: 1 }],
    ['a data member of zero', { data: 0 }, 0],
  ])('%s is read as the answer', async (_, body, expected) => {
    server.on('GET', '/x', json(200, body));
    await expect(apiRequest('GET', '/x')).resolves.toEqual(expected);
  });

  test('a success without a JSON body is the parser error', async () => {
    server.on('POST', '/x', empty(204));
    await expect(apiClient.post('/x', {})).rejects.toBeInstanceOf(SyntaxError);
  });

  test('a request that cannot be sent fails with the web view error unchanged', async () => {
    const failure = await apiClient.get('/unanswered').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).toMatch(/^Failed to fetch/);
  });
});

describe('failure texts', () => {
  const cases: [string, Response, string, string][] = [
    ['an empty message', json(400, { message: '', error: 'x' }), '', ''],
    ['a numeric error', json(404, { error: 404 }), '404', '404'],
    ['message before error and detail', json(400, { detail: 'd', error: 'e', message: 'm' }), 'm', 'm'],
    ['error before detail', json(400, { detail: 'd', error: 'e' }), 'e', 'e'],
    ['a null message', json(400, { message: null, detail: 'd' }), 'd', '请求失败 (400)'],
    ['detail only', json(422, { detail: '验证码错误' }), '验证码错误', '请求失败 (422)'],
    ['a body that is not JSON', text(500, '<html>oops</html>'), '请求失败 (500)', '请求失败 (500)'],
    ['no body', empty(502), '请求失败 (502)', '请求失败 (502)'],
    ['a JSON body that is not an object', json(503, 'busy'), '请求失败 (503)', '请求失败 (503)'],
    ['a JSON body of null', json(500, null), '请求失败 (500)', '请求失败 (500)'],
  ];

  test.each(cases)('%s', async (_, answer, apiText, postJsonText) => {
    server.on('POST', '/x', () => answer.clone());
    const apiFailure = await apiClient.post('/x', {}).catch((error: unknown) => error);
    expect(apiFailure).toBeInstanceOf(ApiError);
    expect((apiFailure as ApiError).message).toBe(apiText);
    expect((apiFailure as ApiError).status).toBe(answer.status);

    const postFailure = await postJson('/x', {}).catch((error: unknown) => error);
    expect(postFailure).toBeInstanceOf(Error);
    expect(postFailure).not.toBeInstanceOf(ApiError);
    expect((postFailure as Error).message).toBe(postJsonText);
  });
});

describe('time limit', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // An answer whose headers come but whose body never ends.
  function bodyThatNeverEnds(): Response {
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('{"data":'));
      },
    });
    return new Response(stream, { status: 200 });
  }

  const clients: [string, () => Promise<unknown>, boolean][] = [
    ['apiRequest', () => apiClient.post('/slow', {}), true],
    ['postJson', () => postJson('/slow', {}), false],
  ];
  const hangs: [string, () => Promise<Response>][] = [
    ['no answer', () => new Promise<Response>(() => undefined)],
    ['a body that never ends', () => Promise.resolve(bodyThatNeverEnds())],
  ];
  const cases = clients.flatMap(([client, call, isApiError]) =>
    hangs.map(([hang, answer]) => [client, hang, call, isApiError, answer] as const),
  );

  test.each(cases)('%s with %s fails after 20 s as a refusal with the time-out text', async (_, __, call, isApiError, answer) => {
    server.on('POST', '/slow', () => answer());
    let failure: unknown;
    const settled = call().catch((error: unknown) => {
      failure = error;
    });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(failure).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    await settled;
    expect(failure).toBeInstanceOf(Error);
    expect(failure instanceof ApiError).toBe(isApiError);
    expect((failure as Error).message).toBe('请求超时，请检查网络');
    if (isApiError) {
      expect((failure as ApiError).status).toBe(0);
    }
    // The request itself is given up, so the web view drops its connection.
    const init = vi.mocked(fetch).mock.calls[0][1];
    expect(init?.signal?.aborted).toBe(true);
  });

  test('an answer within the limit leaves no timer behind', async () => {
    server.on('GET', '/quick', json(200, { data: 1 }));
    await expect(apiClient.get('/quick')).resolves.toBe(1);
    expect(vi.getTimerCount()).toBe(0);
    const init = vi.mocked(fetch).mock.calls[0][1];
    expect(init?.signal?.aborted).toBe(false);
  });
});
