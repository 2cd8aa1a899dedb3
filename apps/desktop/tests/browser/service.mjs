// A stand-in for the auth service and the zun.velto API on 127.0.0.1, answering the
// requests the front end makes, with the PKCE check done for real.
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';

export const PUBLISHABLE_KEY = 'sb_publishable_browser_test';
export const USER_EMAIL = 'dev@example.com';
const ACCESS_TOKEN = 'access-token-browser-test';
const PROVIDER_TOKEN = 'gho_browser_test';

function base64url(buffer) {
  return buffer.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

/** Starts the service; resolves to { url, state, requests, close }. */
export async function startService() {
  const state = {
    challenges: new Map(),
    activeKey: null,
    githubTokens: [],
    sessions: [],
    testRuns: [],
    watched: ['octo/demo'],
    queue: {
      count: 2,
      repos: ['octo/demo'],
      oldest: {
        number: 12,
        title: 'Empty list crashes the overview',
        issue_id: 'octo/demo#12',
        url: 'https://github.com/octo/demo/issues/12',
        body: null,
        created_at: '2025-01-01T00:00:00Z',
        ready_for_agent: true,
      },
    },
  };
  const requests = [];

  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const cors = {
      'Access-Control-Allow-Origin': request.headers.origin ?? '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
      'Access-Control-Allow-Headers': request.headers['access-control-request-headers'] ?? '*',
      'Access-Control-Max-Age': '600',
    };
    const send = (status, body, headers = {}) => {
      response.writeHead(status, { ...cors, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers });
      response.end(body === undefined ? undefined : JSON.stringify(body));
    };
    if (request.method === 'OPTIONS') return send(204);

    const body = await readBody(request);
    const record = { method: request.method, path: url.pathname, query: url.search, headers: request.headers, body };
    requests.push(record);
    const bearer = (request.headers.authorization ?? '').replace(/^Bearer /, '');
    const json = () => (body ? JSON.parse(body) : null);
    const route = `${request.method} ${url.pathname}`;

    // Auth service.
    if (url.pathname.startsWith('/auth/v1/')) {
      if (route === 'GET /auth/v1/authorize') {
        const redirect = url.searchParams.get('redirect_to');
        if (url.searchParams.get('provider') !== 'github' || url.searchParams.get('scopes') !== 'repo' || !redirect) {
          return send(400, { msg: 'bad authorize request' });
        }
        if (url.searchParams.get('code_challenge_method') !== 's256') return send(400, { msg: 'PKCE required' });
        const code = base64url(randomBytes(12));
        state.challenges.set(code, url.searchParams.get('code_challenge'));
        return send(302, undefined, { Location: `${redirect}?code=${code}` });
      }
      if (request.headers.apikey !== PUBLISHABLE_KEY) return send(401, { msg: 'No API key found in request' });
      if (route === 'POST /auth/v1/token' && url.searchParams.get('grant_type') === 'pkce') {
        const { auth_code: code, code_verifier: verifier } = json() ?? {};
        const challenge = state.challenges.get(code);
        state.challenges.delete(code);
        if (!challenge || base64url(createHash('sha256').update(verifier ?? '').digest()) !== challenge) {
          return send(400, { code: 400, error_code: 'bad_code_verifier', msg: 'code challenge does not match previously saved code verifier' });
        }
        return send(200, {
          access_token: ACCESS_TOKEN,
          token_type: 'bearer',
          expires_in: 3600,
          expires_at: Math.floor(Date.now() / 1000) + 3600,
          refresh_token: 'refresh-browser-test',
          provider_token: PROVIDER_TOKEN,
          user: { id: 'user-1', aud: 'authenticated', role: 'authenticated', email: USER_EMAIL, app_metadata: { provider: 'github' }, user_metadata: {}, created_at: '2025-01-01T00:00:00Z' },
        });
      }
      if (route === 'POST /auth/v1/logout') return send(204);
      return send(404, { msg: `no route ${route}` });
    }

    // Service API.
    if (route === 'POST /v1/test-run') {
      if (!state.activeKey || bearer !== state.activeKey) return send(401, { error: { code: 'invalid_key', message: 'The reporting key is not valid.' } });
      state.testRuns.push(bearer);
      return send(201, { ok: true });
    }
    if (bearer !== ACCESS_TOKEN) return send(401, { error: { code: 'unauthorized', message: 'Sign in again.' } });
    const sessionCancel = /^\/v1\/zun-sessions\/([^/]+)\/cancel$/.exec(url.pathname);
    switch (true) {
      case route === 'PUT /v1/github/token':
        state.githubTokens.push(json()?.token);
        return send(204);
      case route === 'GET /v1/watched-repos':
        return send(200, { repos: state.watched });
      case route === 'GET /v1/keys':
        return state.activeKey ? send(200, { prefix: state.activeKey.slice(0, 13) }) : send(204);
      case route === 'POST /v1/keys': {
        state.activeKey = `zun_live_${randomBytes(16).toString('hex')}`;
        return send(201, { key: state.activeKey, prefix: state.activeKey.slice(0, 13) });
      }
      case route === 'DELETE /v1/keys':
        state.activeKey = null;
        return send(200, { revoked: true });
      case route === 'GET /v1/github/ready-queue':
        return send(200, state.queue);
      case route === 'POST /v1/zun-sessions': {
        const id = `zs-${state.sessions.length + 1}`;
        const session = { id, agent: json()?.agent, status: 'running', current_run_id: null, completed_count: 0, failed_count: 0, needs_input_count: 0, stop_requested_at: null, started_at: new Date().toISOString(), updated_at: null, finished_at: null };
        state.sessions.push(session);
        return send(201, session);
      }
      case request.method === 'POST' && sessionCancel !== null: {
        const session = state.sessions.find((s) => s.id === decodeURIComponent(sessionCancel[1]));
        if (!session) return send(404, { error: { code: 'not_found', message: 'No such session.' } });
        session.status = 'cancelled';
        return send(200, session);
      }
      default:
        return send(404, { error: { code: 'not_found', message: `No route ${route}` } });
    }
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    state,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
