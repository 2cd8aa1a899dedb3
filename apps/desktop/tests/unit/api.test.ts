import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  ApiError,
  apiRequest,
  cancelZunSession,
  createZunSession,
  issueKey,
  loadActiveKeyPrefix,
  loadReadyQueue,
  loadWatchedRepos,
  revokeKey,
  sendTestRun,
  storeGithubToken,
} from '../../src/api';
import { settings } from '../../src/settings';
import { fakeService, storeSignInSession } from './support';
import type { Session } from '@supabase/auth-js';

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  const error = await promise.then(
    () => {
      throw new Error('expected a failure');
    },
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(ApiError);
  return error as ApiError;
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('apiRequest', () => {
  it('fails with no_session and sends nothing while signed out', async () => {
    const service = fakeService({ 'GET /v1/watched-repos': { status: 200, json: { repos: [] } } });
    const error = await failure(apiRequest('/v1/watched-repos'));
    expect(error).toMatchObject({ name: 'ApiError', status: 401, code: 'no_session', message: 'You are signed out.' });
    expect(service.fetch).not.toHaveBeenCalled();
  });

  it('sends the session bearer, JSON content type only with a body, extra headers last', async () => {
    storeSignInSession({ accessToken: 'session-token' });
    const service = fakeService({
      'POST /v1/zun-sessions': { status: 200, json: { ok: true } },
      'GET /v1/watched-repos': { status: 200, json: { repos: [] } },
    });
    await expect(
      apiRequest('/v1/zun-sessions', { method: 'POST', body: '{}', headers: { 'X-Extra': '1', 'Content-Type': 'text/x' } }),
    ).resolves.toEqual({ ok: true });
    await apiRequest('/v1/watched-repos');

    expect(service.fetch.mock.calls[0]?.[0]).toBe(`${settings.apiUrl}/v1/zun-sessions`);
    const [withBody, withoutBody] = service.requests;
    expect(withBody?.headers).toEqual({ authorization: 'Bearer session-token', 'content-type': 'text/x', 'x-extra': '1' });
    expect(withBody?.body).toBe('{}');
    expect(withoutBody?.headers).toEqual({ authorization: 'Bearer session-token' });
  });

  it.each([
    ['204 yields nothing', { status: 204 }, { result: undefined }],
    ['a JSON success yields the parsed body', { status: 200, json: { prefix: 'p' } }, { result: { prefix: 'p' } }],
    ['a success that is not JSON yields null', { status: 200, text: 'plain' }, { result: null }],
    ['an HTML error page', { status: 502, text: '<html><body>Bad gateway</body></html>' }, { status: 502, code: 'error', message: 'Request failed (502).' }],
    [
      'an error object with code and message',
      { status: 400, json: { error: { code: 'queue_locked', message: 'The queue is locked.' } } },
      { status: 400, code: 'queue_locked', message: 'The queue is locked.' },
    ],
    ['an error object with a code only', { status: 409, json: { error: { code: 'conflict' } } }, { status: 409, code: 'conflict', message: 'Request failed (409).' }],
    ['an error body without an error object', { status: 500, json: { message: 'x' } }, { status: 500, code: 'error', message: 'Request failed (500).' }],
  ] as const)('%s', async (_name, reply, expected) => {
    storeSignInSession();
    fakeService({ 'GET /v1/keys': reply });
    if ('result' in expected) {
      await expect(apiRequest('/v1/keys')).resolves.toEqual(expected.result);
    } else {
      expect(await failure(apiRequest('/v1/keys'))).toMatchObject(expected);
    }
  });

  it('reports a failed connection as network', async () => {
    storeSignInSession();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    expect(await failure(apiRequest('/v1/keys'))).toMatchObject({ status: 0, code: 'network', message: 'Could not reach zun.velto.' });
  });

  it('aborts a request still open after 15 seconds', async () => {
    storeSignInSession();
    const signals: AbortSignal[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise<Response>((_resolve, reject) => {
            const signal = init.signal as AbortSignal;
            signals.push(signal);
            signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          }),
      ),
    );
    vi.useFakeTimers();
    const pending = apiRequest('/v1/github/ready-queue');
    const outcome = pending.then(
      () => 'resolved',
      (e: unknown) => e,
    );
    // Let the request get as far as fetch without moving the clock.
    for (let turn = 0; turn < 100 && signals.length === 0; turn++) await vi.advanceTimersByTimeAsync(0);
    expect(signals).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(signals[0]?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(signals[0]?.aborted).toBe(true);
    expect(await outcome).toMatchObject({ status: 0, code: 'network', message: 'Could not reach zun.velto.' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('clears its timer once the answer is read', async () => {
    storeSignInSession();
    fakeService({ 'GET /v1/keys': { status: 200, json: {} } });
    vi.useFakeTimers();
    await apiRequest('/v1/keys');
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('service endpoints', () => {
  it('authorises the test run with the reporting key, signed out', async () => {
    const service = fakeService({ 'POST /v1/test-run': { status: 200, json: { ok: true } } });
    await sendTestRun('zun_live_abcdef123456');
    expect(service.requests).toEqual([
      { method: 'POST', path: '/v1/test-run', headers: { authorization: 'Bearer zun_live_abcdef123456' }, body: null },
    ]);
  });

  it('reads the active key prefix, with 204 or no prefix meaning none', async () => {
    storeSignInSession();
    const service = fakeService({
      'GET /v1/keys': [{ status: 200, json: { prefix: 'zun_live_abcd', created_at: 'x' } }, { status: 204 }, { status: 200, json: {} }],
    });
    await expect(loadActiveKeyPrefix()).resolves.toBe('zun_live_abcd');
    await expect(loadActiveKeyPrefix()).resolves.toBeNull();
    await expect(loadActiveKeyPrefix()).resolves.toBeNull();
    expect(service.requests.map((r) => `${r.method} ${r.path}`)).toEqual(['GET /v1/keys', 'GET /v1/keys', 'GET /v1/keys']);
  });

  it('issues, revokes, lists, creates and cancels with the documented requests', async () => {
    storeSignInSession({ accessToken: 'tok' });
    const service = fakeService({
      'POST /v1/keys': { status: 201, json: { key: 'zun_live_new_full_key', prefix: 'zun_live_new_' } },
      'DELETE /v1/keys': { status: 200, json: { revoked: true } },
      'GET /v1/watched-repos': { status: 200, json: { repos: ['octo/one', 7, 'octo/two'] } },
      'POST /v1/zun-sessions': {
        status: 201,
        json: {
          id: 'sess-1',
          agent: 'codex',
          status: 'running',
          current_run_id: null,
          completed_count: 0,
          failed_count: 1,
          needs_input_count: 2,
          stop_requested_at: null,
          started_at: '2025-01-01T00:00:00Z',
          updated_at: '2025-01-01T00:00:01Z',
          finished_at: null,
        },
      },
      'POST /v1/zun-sessions/sess 1/cancel': { status: 200, json: { id: 'sess 1' } },
      'POST /v1/zun-sessions/sess%201/cancel': { status: 200, json: { id: 'sess 1' } },
    });
    await expect(issueKey()).resolves.toEqual({ key: 'zun_live_new_full_key', prefix: 'zun_live_new_' });
    await revokeKey();
    await expect(loadWatchedRepos()).resolves.toEqual(['octo/one', 'octo/two']);
    await expect(createZunSession('codex')).resolves.toEqual({
      id: 'sess-1',
      agent: 'codex',
      status: 'running',
      currentRunId: null,
      completedCount: 0,
      failedCount: 1,
      needsInputCount: 2,
      stopRequestedAt: null,
      startedAt: '2025-01-01T00:00:00Z',
      updatedAt: '2025-01-01T00:00:01Z',
      finishedAt: null,
    });
    await cancelZunSession('sess 1');
    expect(service.requests.map((r) => [r.method, r.path, r.body])).toEqual([
      ['POST', '/v1/keys', null],
      ['DELETE', '/v1/keys', null],
      ['GET', '/v1/watched-repos', null],
      ['POST', '/v1/zun-sessions', '{"agent":"codex"}'],
      ['POST', '/v1/zun-sessions/sess%201/cancel', null],
    ]);
    expect(service.requests.every((r) => r.headers.authorization === 'Bearer tok')).toBe(true);
  });

  it('maps the ready queue and its oldest issue', async () => {
    storeSignInSession();
    fakeService({
      'GET /v1/github/ready-queue': [
        {
          status: 200,
          json: {
            count: 2,
            repos: ['octo/one'],
            oldest: { number: 4, title: 'Fix it', issue_id: 'octo/one#4', url: 'https://github.com/octo/one/issues/4', body: null, created_at: 't', ready_for_agent: true },
          },
        },
        { status: 200, json: { count: 3, repos: [], oldest: null } },
      ],
    });
    await expect(loadReadyQueue()).resolves.toEqual({
      count: 2,
      repos: ['octo/one'],
      oldest: { number: 4, title: 'Fix it', issueId: 'octo/one#4', url: 'https://github.com/octo/one/issues/4', body: '', createdAt: 't', readyForAgent: true },
    });
    await expect(loadReadyQueue()).resolves.toEqual({ count: 3, repos: [], oldest: null });
  });

  it('stores the GitHub provider token only when the session carries one', async () => {
    storeSignInSession();
    const service = fakeService({ 'PUT /v1/github/token': { status: 204 } });
    await storeGithubToken({ provider_token: 'gho_123' } as Session);
    await storeGithubToken({ provider_token: null } as Session);
    await storeGithubToken({} as Session);
    expect(service.requests.map((r) => [r.method, r.path, r.body])).toEqual([['PUT', '/v1/github/token', '{"token":"gho_123"}']]);
  });

  it('rejects answers that lack the record the caller needs', async () => {
    storeSignInSession();
    fakeService({
      'POST /v1/keys': { status: 200, json: { prefix: 'x' } },
      'POST /v1/zun-sessions': { status: 200, text: 'not json' },
    });
    await expect(issueKey()).rejects.toThrow('zun.velto did not issue a reporting key.');
    await expect(createZunSession('claude')).rejects.toThrow('zun.velto did not return a ZUN session.');
  });
});
