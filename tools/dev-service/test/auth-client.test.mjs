// The sign-in service against the real auth client the front end uses, configured the
// way the front end configures it. The client comes from the front end's installed
// packages (apps/desktop/node_modules), or from ZUN_AUTH_JS_DIR.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { call, client, startService } from './helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const packageDir = process.env.ZUN_AUTH_JS_DIR || resolve(here, '../../../apps/desktop/node_modules/@supabase/auth-js');
const available = existsSync(join(packageDir, 'package.json'));
const skip = available ? false : `the auth client is not installed at ${packageDir} (run npm ci in apps/desktop)`;

// Local storage as the auth client sees it.
function memoryStorage() {
  const items = new Map();
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

describe('the front end\'s auth client', { skip }, () => {
  let service;
  let GoTrueClient;
  before(async () => {
    ({ GoTrueClient } = createRequire(import.meta.url)(packageDir));
    service = await startService({ publishableKey: 'pk_dev' });
  });
  after(() => service?.close());

  function newClient(storage = memoryStorage()) {
    return new GoTrueClient({
      url: `${service.url}/auth/v1`,
      headers: { apikey: 'pk_dev' },
      autoRefreshToken: false,
      persistSession: true,
      storage,
      detectSessionInUrl: false,
      flowType: 'pkce',
    });
  }

  // The browser's part: open the authorisation URL and follow it to the callback.
  async function callbackFor(url) {
    const res = await call(service.url, 'GET', url);
    assert.equal(res.status, 302, res.text);
    return res.headers.location;
  }

  it('signs in with GitHub, refreshes, reads the user and signs out', async () => {
    const auth = newClient();
    const events = [];
    auth.onAuthStateChange((event, session) => events.push([event, session?.user?.email ?? null]));

    const started = await auth.signInWithOAuth({
      provider: 'github',
      options: { redirectTo: 'zunvelto://auth/callback', scopes: 'repo', skipBrowserRedirect: true },
    });
    assert.equal(started.error, null);
    const authorizeUrl = new URL(started.data.url);
    assert.equal(authorizeUrl.pathname, '/auth/v1/authorize');
    assert.equal(authorizeUrl.searchParams.get('code_challenge_method'), 's256');

    const callback = new URL(await callbackFor(started.data.url));
    assert.equal(callback.searchParams.get('error_description'), null);
    const exchanged = await auth.exchangeCodeForSession(callback.searchParams.get('code'));
    assert.equal(exchanged.error, null);
    const session = exchanged.data.session;
    assert.equal(session.user.email, 'octo@example.com');
    assert.match(session.provider_token, /^gho_/);

    const stored = await auth.getSession();
    assert.equal(stored.data.session.access_token, session.access_token);
    const user = await auth.getUser();
    assert.equal(user.error, null);
    assert.equal(user.data.user.id, session.user.id);

    // The service accepts the session's bearer, and the GitHub token can be stored.
    const api = client(service, stored.data.session.access_token);
    assert.equal((await api.put('/v1/github/token', { token: session.provider_token })).status, 200);
    assert.equal(service.state.accountByLogin('octo').githubToken, session.provider_token);

    const refreshed = await auth.refreshSession();
    assert.equal(refreshed.error, null);
    assert.notEqual(refreshed.data.session.refresh_token, session.refresh_token);

    const signedOut = await auth.signOut();
    assert.equal(signedOut.error, null);
    assert.equal((await auth.getSession()).data.session, null);
    assert.equal((await api.get('/v1/watched-repos')).status, 401);
    assert.deepEqual(
      events.map(([event]) => event).filter((event) => event !== 'INITIAL_SESSION'),
      ['SIGNED_IN', 'TOKEN_REFRESHED', 'SIGNED_OUT'],
    );
  });

  it('reports a wrong verifier as an error of the exchange', async () => {
    const storage = memoryStorage();
    const auth = newClient(storage);
    const started = await auth.signInWithOAuth({
      provider: 'github',
      options: { redirectTo: 'zunvelto://auth/callback', scopes: 'repo', skipBrowserRedirect: true },
    });
    // Replace every stored verifier with one that does not answer the challenge.
    for (const key of storage.items.keys()) {
      if (key.includes('code-verifier')) storage.items.set(key, JSON.stringify('f'.repeat(112)));
    }
    const code = new URL(await callbackFor(started.data.url)).searchParams.get('code');
    const exchanged = await auth.exchangeCodeForSession(code);
    assert.equal(exchanged.data.session, null);
    assert.equal(exchanged.error.status, 400);
    assert.equal(exchanged.error.code, 'bad_code_verifier');
  });
});
