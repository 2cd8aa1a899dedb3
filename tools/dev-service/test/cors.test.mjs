// Browser access: preflight answers and origin checks for the service and the sign-in
// service, with the default origins and with configured ones.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { KEY, call, startService } from './helpers.mjs';

const preflight = (service, path, origin, { method = 'POST', headers = 'authorization,content-type', extra = {} } = {}) =>
  call(service.url, 'OPTIONS', path, {
    headers: { Origin: origin, 'Access-Control-Request-Method': method, 'Access-Control-Request-Headers': headers, ...extra },
  });

describe('default origins', () => {
  let service;
  before(async () => {
    service = await startService();
  });
  after(() => service.close());

  it('answers preflights for the app and loopback origins and refuses others', async () => {
    const cases = [
      ['zun-velto://app', 204],
      ['http://localhost:1420', 204],
      ['http://127.0.0.1:5173', 204],
      ['http://[::1]:8080', 204],
      ['https://evil.example', 403],
      ['http://localhost.evil.example:80', 403],
      ['https://localhost:1420', 403],
      ['null', 403],
    ];
    for (const path of ['/v1/runs', '/auth/v1/token']) {
      for (const [origin, status] of cases) {
        const res = await preflight(service, path, origin);
        assert.equal(res.status, status, `${path} from ${origin}`);
        if (status === 204) {
          assert.equal(res.headers['access-control-allow-origin'], origin);
          assert.match(res.headers['access-control-allow-methods'], /PATCH/);
          assert.equal(res.headers['access-control-allow-headers'], 'authorization,content-type');
          assert.equal(res.headers['access-control-max-age'], '600');
          assert.match(res.headers.vary, /Origin/);
        } else {
          assert.equal(res.headers['access-control-allow-origin'], undefined);
        }
      }
    }
  });

  it('allows the private-network step when the browser asks for it', async () => {
    const res = await preflight(service, '/v1/keys', 'zun-velto://app', { extra: { 'Access-Control-Request-Private-Network': 'true' } });
    assert.equal(res.headers['access-control-allow-private-network'], 'true');
    const plain = await preflight(service, '/v1/keys', 'zun-velto://app');
    assert.equal(plain.headers['access-control-allow-private-network'], undefined);
  });

  it('marks answers, errors included, readable for an allowed origin', async () => {
    const ok = await call(service.url, 'POST', '/v1/test-run', { token: KEY, headers: { Origin: 'zun-velto://app' } });
    assert.equal(ok.status, 201);
    assert.equal(ok.headers['access-control-allow-origin'], 'zun-velto://app');
    const denied = await call(service.url, 'GET', '/v1/keys', { headers: { Origin: 'zun-velto://app' } });
    assert.equal(denied.status, 401);
    assert.equal(denied.headers['access-control-allow-origin'], 'zun-velto://app');
    const authError = await call(service.url, 'POST', '/auth/v1/token?grant_type=pkce', { body: {}, headers: { Origin: 'http://localhost:1420' } });
    assert.equal(authError.status, 400);
    assert.equal(authError.headers['access-control-allow-origin'], 'http://localhost:1420');
    assert.match(authError.headers['access-control-expose-headers'], /X-Supabase-Api-Version/);
  });

  it('does not act on requests from other origins', async () => {
    const before = service.state.runs.size;
    const res = await call(service.url, 'POST', '/v1/test-run', { token: KEY, headers: { Origin: 'https://evil.example' } });
    assert.equal(res.status, 403);
    assert.equal(res.json.error.code, 'origin_not_allowed');
    assert.equal(res.headers['access-control-allow-origin'], undefined);
    assert.equal(service.state.runs.size, before);
  });

  it('leaves preflights alone when a fault names no method', async () => {
    service.faults.add({ path: '/v1/runs', action: 'fail', status: 500 });
    try {
      assert.equal((await preflight(service, '/v1/runs', 'zun-velto://app')).status, 204);
      assert.equal((await call(service.url, 'POST', '/v1/runs', { token: KEY, body: {} })).status, 500);
    } finally {
      service.faults.clear();
    }
  });
});

describe('configured origins', () => {
  it('replace the defaults; "*" allows any origin', async () => {
    const only = await startService({ allowOrigins: ['https://app.example', 'qrc-*://main'] });
    const any = await startService({ allowOrigins: ['*'] });
    try {
      assert.equal((await preflight(only, '/v1/keys', 'https://app.example')).status, 204);
      assert.equal((await preflight(only, '/v1/keys', 'qrc-web://main')).status, 204);
      assert.equal((await preflight(only, '/v1/keys', 'http://localhost:1420')).status, 403);
      assert.equal((await preflight(any, '/v1/keys', 'https://anything.example')).status, 204);
    } finally {
      await Promise.all([only.close(), any.close()]);
    }
  });
});
