// Shared pieces of the stand-in service's tests: a started service with a small seed,
// a plain HTTP client and the PKCE pair.
import { request as httpRequest } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { startDevService } from '../server.mjs';

export const KEY = 'zun_live_test0000000000000000000000';
export const OTHER_KEY = 'zun_live_other000000000000000000000';

// Two accounts; octo watches two repositories whose ready issues are out of seeding
// order, so "oldest first" is visible.
export function smallSeed() {
  return {
    accounts: [
      { login: 'octo', email: 'octo@example.com', githubToken: 'gho_seeded', reportingKey: KEY, watchedRepos: ['acme/tool', 'acme/web'] },
      { login: 'mona', reportingKey: OTHER_KEY, watchedRepos: ['mona/notes'] },
    ],
    repositories: [{ fullName: 'acme/web', defaultBranch: 'trunk' }],
    issues: [
      { repo: 'acme/tool', number: 12, title: 'Second oldest', body: 'Body of 12', createdAt: '2024-03-02T10:00:00Z' },
      { repo: 'acme/web', number: 4, title: 'Oldest', createdAt: '2024-03-01T10:00:00Z' },
      { repo: 'acme/tool', number: 15, title: 'Not ready', state: 'open', createdAt: '2024-01-01T00:00:00Z' },
      { repo: 'acme/tool', number: 20, title: 'Newest', body: null, createdAt: '2024-03-03T10:00:00Z' },
      { repo: 'mona/notes', number: 1, title: 'Mona only', createdAt: '2023-01-01T00:00:00Z' },
      { repo: 'other/unwatched', number: 2, title: 'Nobody watches this', createdAt: '2020-01-01T00:00:00Z' },
    ],
  };
}

export async function startService(options = {}) {
  return startDevService({ seed: smallSeed(), ...options });
}

// One HTTP request. `body` objects are sent as JSON; strings as they are. A new
// connection each time, unless an `agent` keeps them.
export function call(baseUrl, method, path, { token, body, headers = {}, agent = false } = {}) {
  const url = new URL(path, baseUrl);
  const allHeaders = { ...headers };
  if (token !== undefined) allHeaders.Authorization = `Bearer ${token}`;
  let payload;
  if (body !== undefined) {
    payload = typeof body === 'string' ? body : JSON.stringify(body);
    if (!Object.keys(allHeaders).some((name) => name.toLowerCase() === 'content-type')) {
      allHeaders['Content-Type'] = 'application/json';
    }
  }
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers: allHeaders, agent }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = text === '' ? undefined : JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// A client bound to one service and, optionally, one bearer.
export function client(service, token) {
  const send = (method, path, options = {}) => call(service.url, method, path, { token, ...options });
  return {
    get: (path, options) => send('GET', path, options),
    post: (path, body, options = {}) => send('POST', path, { ...options, body }),
    put: (path, body, options = {}) => send('PUT', path, { ...options, body }),
    patch: (path, body, options = {}) => send('PATCH', path, { ...options, body }),
    delete: (path, options) => send('DELETE', path, options),
  };
}

export function pkcePair() {
  const verifier = randomBytes(48).toString('hex');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

export function authorizePath({ challenge, method = 's256', redirectTo = 'zunvelto://auth/callback', provider = 'github', scopes = 'repo' }) {
  const query = new URLSearchParams({ provider, redirect_to: redirectTo, scopes });
  if (challenge !== undefined) query.set('code_challenge', challenge);
  if (method !== undefined) query.set('code_challenge_method', method);
  return `/auth/v1/authorize?${query}`;
}

// Signs in through the control shortcut and answers the access token.
export async function signedInToken(service, login = 'octo') {
  const res = await call(service.url, 'POST', '/__control/tokens', { body: { login } });
  if (res.status !== 200) throw new Error(`sign-in shortcut failed: ${res.text}`);
  return res.json.access_token;
}

// Creates a ZUN session for `login` through the control shortcut.
export async function newSession(service, login = 'octo', agent = 'claude') {
  const res = await call(service.url, 'POST', '/__control/sessions', { body: { login, agent } });
  if (res.status !== 200) throw new Error(`session shortcut failed: ${res.text}`);
  return res.json;
}
