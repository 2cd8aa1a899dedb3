// The sign-in service: the GitHub PKCE flow from authorisation to tokens, refresh,
// the current user and sign-out, with the error shapes the auth client reads.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { authorizePath, call, client, pkcePair, smallSeed, startService } from './helpers.mjs';
import { verifyJwt } from '../lib/tokens.mjs';

let service;
before(async () => {
  service = await startService();
});
after(() => service.close());
// Every test starts from a fresh seed: no codes, sessions or keys left over.
beforeEach(() => {
  service.reset(smallSeed());
});

async function authorize(params) {
  const res = await call(service.url, 'GET', authorizePath(params));
  return res;
}

async function codeFor(params) {
  const res = await authorize(params);
  assert.equal(res.status, 302, res.text);
  const location = new URL(res.headers.location);
  return { location, code: location.searchParams.get('code') };
}

const exchange = (code, verifier) =>
  call(service.url, 'POST', '/auth/v1/token?grant_type=pkce', { body: { auth_code: code, code_verifier: verifier } });

describe('PKCE sign-in', () => {
  it('redirects with a code, records the challenge and exchanges the code for a session', async () => {
    const { verifier, challenge } = pkcePair();
    const { location, code } = await codeFor({ challenge });
    assert.equal(`${location.protocol}//${location.host}${location.pathname}`, 'zunvelto://auth/callback');
    assert.match(code, /^[0-9a-f-]{36}$/);
    const recorded = service.state.snapshot().authorizations;
    assert.equal(recorded.length, 1);
    assert.equal(recorded[0].code_challenge, challenge);
    assert.equal(recorded[0].code_challenge_method, 's256');
    assert.equal(recorded[0].scopes, 'repo');
    assert.equal(recorded[0].login, 'octo');

    const res = await exchange(code, verifier);
    assert.equal(res.status, 200, res.text);
    const session = res.json;
    assert.equal(session.token_type, 'bearer');
    assert.equal(session.expires_in, 3600);
    assert.ok(Math.abs(session.expires_at - (Date.now() / 1000 + 3600)) < 60);
    assert.equal(typeof session.refresh_token, 'string');
    assert.match(session.provider_token, /^gho_/);
    assert.match(session.provider_refresh_token, /^ghr_/);
    assert.equal(session.user.email, 'octo@example.com');
    assert.equal(session.user.app_metadata.provider, 'github');
    assert.equal(session.user.user_metadata.user_name, 'octo');
    assert.equal(session.user.identities[0].provider, 'github');

    const payload = verifyJwt(session.access_token, service.signIn.jwtSecret);
    assert.equal(payload.sub, session.user.id);
    assert.equal(payload.aud, 'authenticated');
    assert.equal(payload.iss, `${service.url}/auth/v1`);
    assert.equal(payload.exp, session.expires_at);
    assert.equal(service.state.accountByLogin('octo').providerToken, session.provider_token);
  });

  it('refuses a wrong verifier, and the code cannot be used again afterwards', async () => {
    const { verifier, challenge } = pkcePair();
    const { code } = await codeFor({ challenge });
    const wrong = await exchange(code, pkcePair().verifier);
    assert.equal(wrong.status, 400);
    assert.equal(wrong.json.code, 'bad_code_verifier');
    assert.equal(wrong.json.error_code, 'bad_code_verifier');
    assert.equal(typeof wrong.json.msg, 'string');
    assert.equal(wrong.headers['x-supabase-api-version'], '2024-01-01');
    const again = await exchange(code, verifier);
    assert.equal(again.status, 404);
    assert.equal(again.json.code, 'flow_state_not_found');
  });

  it('gives each code once', async () => {
    const { verifier, challenge } = pkcePair();
    const { code } = await codeFor({ challenge });
    assert.equal((await exchange(code, verifier)).status, 200);
    assert.equal((await exchange(code, verifier)).json.code, 'flow_state_not_found');
  });

  it('accepts the plain method when the client has no hashing', async () => {
    const { verifier } = pkcePair();
    const { code } = await codeFor({ challenge: verifier, method: 'plain' });
    assert.equal((await exchange(code, verifier)).status, 200);
  });

  it('lets a code expire', async () => {
    const { verifier, challenge } = pkcePair();
    const { code } = await codeFor({ challenge });
    service.state.advanceClock(11 * 60);
    const res = await exchange(code, verifier);
    assert.equal(res.status, 400);
    assert.equal(res.json.code, 'flow_state_expired');
  });

  it('keeps the redirect target\'s own query and signs in the account chosen by control', async () => {
    const chosen = await call(service.url, 'POST', '/__control/sign-in', { body: { login: 'mona' } });
    assert.equal(chosen.status, 200);
    const { verifier, challenge } = pkcePair();
    const { location, code } = await codeFor({ challenge, redirectTo: 'http://localhost:1420/cb?from=test' });
    assert.equal(location.searchParams.get('from'), 'test');
    const session = (await exchange(code, verifier)).json;
    assert.equal(session.user.user_metadata.user_name, 'mona');
    // One-shot: the next sign-in is the default account again.
    const next = await codeFor({ challenge });
    assert.equal(service.state.authorizations.get(next.code).accountId, service.state.accountByLogin('octo').id);
  });

  it('sends a refused sign-in back to the app with error_description', async () => {
    await call(service.url, 'POST', '/__control/sign-in', {
      body: { error: 'access_denied', errorDescription: 'The user denied access.' },
    });
    const res = await authorize({ challenge: pkcePair().challenge });
    assert.equal(res.status, 302);
    const location = new URL(res.headers.location);
    assert.equal(location.searchParams.get('error'), 'access_denied');
    assert.equal(location.searchParams.get('error_description'), 'The user denied access.');
    assert.equal(location.searchParams.get('code'), null);
  });

  it('refuses bad authorisation requests without redirecting', async () => {
    const { challenge } = pkcePair();
    const cases = [
      ['another provider', { challenge, provider: 'gitlab' }, /Unsupported provider/],
      ['a redirect that is not allowed', { challenge, redirectTo: 'https://evil.example/cb' }, /not an allowed redirect/],
      ['a redirect that is not a URL', { challenge, redirectTo: 'nowhere' }, /not an allowed redirect/],
      ['no challenge', { challenge: undefined }, /PKCE/],
      ['an unknown challenge method', { challenge, method: 'md5' }, /s256 or plain/],
      ['a malformed challenge', { challenge: 'short' }, /not a valid PKCE challenge/],
    ];
    for (const [name, params, message] of cases) {
      const res = await authorize(params);
      assert.equal(res.status, 400, name);
      assert.equal(res.headers.location, undefined, name);
      assert.equal(res.json.code, 'validation_failed', name);
      assert.match(res.json.msg, message, name);
    }
  });

  it('refuses an exchange without code or verifier, and unknown grants', async () => {
    for (const body of [{}, { auth_code: 'x' }, { code_verifier: 'y' }]) {
      const res = await call(service.url, 'POST', '/auth/v1/token?grant_type=pkce', { body });
      assert.equal(res.status, 400);
      assert.equal(res.json.code, 'validation_failed');
    }
    const res = await call(service.url, 'POST', '/auth/v1/token?grant_type=password', { body: {} });
    assert.equal(res.status, 400);
    assert.match(res.json.msg, /Unsupported grant_type/);
  });
});

describe('sessions after sign-in', () => {
  async function signIn() {
    const { verifier, challenge } = pkcePair();
    const { code } = await codeFor({ challenge });
    return (await exchange(code, verifier)).json;
  }
  const refresh = (token) => call(service.url, 'POST', '/auth/v1/token?grant_type=refresh_token', { body: { refresh_token: token } });

  it('rotates refresh tokens: each is good once and answers a new session', async () => {
    const first = await signIn();
    const res = await refresh(first.refresh_token);
    assert.equal(res.status, 200);
    assert.notEqual(res.json.refresh_token, first.refresh_token);
    assert.equal(res.json.user.id, first.user.id);
    assert.equal(res.json.provider_token, undefined);
    const reused = await refresh(first.refresh_token);
    assert.equal(reused.status, 400);
    assert.equal(reused.json.code, 'refresh_token_already_used');
    const unknown = await refresh('nope');
    assert.equal(unknown.json.code, 'refresh_token_not_found');
    assert.equal((await refresh(res.json.refresh_token)).status, 200);
  });

  it('answers the user for a valid access token and refuses bad ones', async () => {
    const session = await signIn();
    const ok = await call(service.url, 'GET', '/auth/v1/user', { token: session.access_token });
    assert.equal(ok.status, 200);
    assert.equal(ok.json.id, session.user.id);
    assert.equal(ok.json.email, 'octo@example.com');

    const missing = await call(service.url, 'GET', '/auth/v1/user');
    assert.equal(missing.status, 401);
    assert.equal(missing.json.code, 'no_authorization');
    const [head, body] = session.access_token.split('.');
    const forged = await call(service.url, 'GET', '/auth/v1/user', { token: `${head}.${body}.AAAA` });
    assert.equal(forged.status, 403);
    assert.equal(forged.json.code, 'bad_jwt');

    service.state.advanceClock(3601);
    const expired = await call(service.url, 'GET', '/auth/v1/user', { token: session.access_token });
    assert.equal(expired.status, 403);
    assert.match(expired.json.msg, /expired/);
  });

  it('signs out one session or all of them', async () => {
    const a = await signIn();
    const b = await signIn();
    const c = await signIn();
    const local = await call(service.url, 'POST', '/auth/v1/logout?scope=local', { token: a.access_token });
    assert.equal(local.status, 204);
    assert.equal((await call(service.url, 'GET', '/auth/v1/user', { token: a.access_token })).json.code, 'session_not_found');
    assert.equal((await call(service.url, 'GET', '/auth/v1/user', { token: b.access_token })).status, 200);
    assert.equal((await refresh(a.refresh_token)).json.code, 'session_not_found');

    const others = await call(service.url, 'POST', '/auth/v1/logout?scope=others', { token: b.access_token });
    assert.equal(others.status, 204);
    assert.equal((await call(service.url, 'GET', '/auth/v1/user', { token: b.access_token })).status, 200);
    assert.equal((await call(service.url, 'GET', '/auth/v1/user', { token: c.access_token })).status, 403);

    assert.equal((await call(service.url, 'POST', '/auth/v1/logout', { token: b.access_token })).status, 204);
    assert.equal((await call(service.url, 'GET', '/auth/v1/user', { token: b.access_token })).status, 403);
    // The service API stops accepting the token too.
    const api = await client(service, b.access_token).get('/v1/watched-repos');
    assert.equal(api.status, 401);
    assert.equal(api.json.error.code, 'invalid_token');
  });

  it('lets the service API accept the access token until it expires', async () => {
    const session = await signIn();
    const api = client(service, session.access_token);
    assert.deepEqual((await api.get('/v1/watched-repos')).json, { repos: ['acme/tool', 'acme/web'] });
    service.state.advanceClock(3601);
    const expired = await api.get('/v1/watched-repos');
    assert.equal(expired.status, 401);
    assert.deepEqual(expired.json, { error: { code: 'token_expired', message: 'Your sign-in has expired. Sign in again.' } });
  });
});

describe('publishable key', () => {
  it('is required on sign-in requests when configured, but not on the browser\'s authorisation step', async () => {
    const guarded = await startService({ publishableKey: 'pk_dev' });
    try {
      const { verifier, challenge } = pkcePair();
      const redirect = await call(guarded.url, 'GET', authorizePath({ challenge }));
      assert.equal(redirect.status, 302);
      const code = new URL(redirect.headers.location).searchParams.get('code');
      const path = '/auth/v1/token?grant_type=pkce';
      const body = { auth_code: code, code_verifier: verifier };
      const none = await call(guarded.url, 'POST', path, { body });
      assert.equal(none.status, 401);
      assert.equal(none.json.code, 'no_api_key');
      const wrong = await call(guarded.url, 'POST', path, { body, headers: { apikey: 'pk_other' } });
      assert.equal(wrong.json.code, 'invalid_api_key');
      const right = await call(guarded.url, 'POST', path, { body, headers: { apikey: 'pk_dev' } });
      assert.equal(right.status, 200);
    } finally {
      await guarded.close();
    }
  });
});
