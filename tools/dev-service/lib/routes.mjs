// Route tables of the service API (/v1), the sign-in service (/auth/v1) and the control
// interface (/__control), and the pipeline every request goes through: log, origin
// check, injected faults, route, answer.
import {
  HttpError,
  badRequest,
  compilePattern,
  notFound,
  parseJsonBody,
  readBody,
  sendEmpty,
  sendJson,
  sendText,
} from './http.mjs';
import { AGENTS } from './state.mjs';
import { claimedIssueWire, runWire, sessionWire } from './wire.mjs';

const API_VERSION_HEADER = 'X-Supabase-Api-Version';
const API_VERSION = '2024-01-01';

// ---- credentials of the service API ---------------------------------------------

// Who is calling: the reporting key ("key") or a signed-in session ("user").
function credentialOf(ctx) {
  const match = /^Bearer\s+(\S+)\s*$/i.exec(ctx.req.headers.authorization ?? '');
  if (!match) throw new HttpError(401, 'unauthorized', 'Sign in, or send the reporting key as a Bearer token.');
  const token = match[1];
  const { state, signIn } = ctx.service;
  if (token.startsWith(state.keyPrefix)) {
    const account = state.accountForKey(token);
    if (!account) throw new HttpError(401, 'invalid_key', 'The reporting key is not valid or was revoked.');
    return { kind: 'key', account };
  }
  const result = signIn.check(token);
  if (result.reason === 'expired') throw new HttpError(401, 'token_expired', 'Your sign-in has expired. Sign in again.');
  if (result.reason) throw new HttpError(401, 'invalid_token', 'Your sign-in is not valid. Sign in again.');
  return { kind: 'user', account: result.account };
}

function authenticate(ctx, allowed) {
  const credential = credentialOf(ctx);
  if (allowed === 'key' && credential.kind !== 'key') {
    throw new HttpError(401, 'wrong_credential', 'This request needs the reporting key, not a sign-in session.');
  }
  if (allowed === 'user' && credential.kind !== 'user') {
    throw new HttpError(401, 'wrong_credential', 'This request needs a signed-in session, not the reporting key.');
  }
  return credential.account;
}

// ---- service API -------------------------------------------------------------------

const api = [
  ['PUT', '/v1/github/token', 'user', ({ state, account, body }) => [200, state.storeGithubToken(account, body)]],
  ['GET', '/v1/watched-repos', 'user', ({ account }) => [200, { repos: [...account.watchedRepos] }]],
  ['GET', '/v1/keys', 'user', ({ state, account }) => {
    const active = state.activeKey(account);
    return active ? [200, active] : [204];
  }],
  ['POST', '/v1/keys', 'user', ({ state, account }) => [201, state.issueKey(account)]],
  ['DELETE', '/v1/keys', 'user', ({ state, account }) => [200, { revoked: state.revokeKey(account) }]],
  ['POST', '/v1/test-run', 'key', ({ state, account }) => [201, runWire(state.testRun(account))]],
  ['GET', '/v1/github/ready-queue', 'user', ({ state, account }) => [200, state.readyQueue(account)]],
  ['POST', '/v1/zun-sessions', 'user', ({ state, account, body }) => [201, sessionWire(state.createSession(account, body))]],
  ['GET', '/v1/zun-sessions/active', 'either', ({ state, account }) => {
    const session = state.activeSession(account);
    return [200, session ? sessionWire(session) : null];
  }],
  ['GET', '/v1/zun-sessions/:id', 'either', ({ state, account, params }) => [200, sessionWire(state.ownedSession(account, params.id))]],
  ['PATCH', '/v1/zun-sessions/:id', 'key', ({ state, account, params, body }) => [200, sessionWire(state.patchSession(account, params.id, body))]],
  ['POST', '/v1/zun-sessions/:id/cancel', 'user', ({ state, account, params }) => [200, sessionWire(state.cancelSession(account, params.id))]],
  ['POST', '/v1/zun-sessions/:id/stop', 'user', ({ state, account, params }) => [200, sessionWire(state.requestStop(state.ownedSession(account, params.id)))]],
  ['POST', '/v1/zun-sessions/:id/claim-next', 'key', ({ state, account, params }) => {
    const issue = state.claimNext(account, params.id);
    return [200, { issue: issue ? claimedIssueWire(issue, state.defaultBranchOf(issue.repo)) : null }];
  }],
  ['POST', '/v1/zun-sessions/:id/release-issue', 'key', ({ state, account, params, body }) => [200, state.releaseIssue(account, params.id, body)]],
  ['POST', '/v1/zun-sessions/:id/draft-pr', 'key', ({ state, account, params, body }) => [201, state.openDraftPullRequest(account, params.id, body)]],
  ['POST', '/v1/runs', 'key', ({ state, account, body, idempotencyKey }) => [201, runWire(state.createRun(account, body, idempotencyKey))]],
  ['GET', '/v1/runs/:id', 'either', ({ state, account, params }) => [200, runWire(state.ownedRun(account, params.id))]],
  ['PATCH', '/v1/runs/:id', 'key', ({ state, account, params, body }) => [200, runWire(state.patchRun(account, params.id, body))]],
].map(([method, pattern, credential, handler]) => ({ method, pattern, match: compilePattern(pattern), credential, handler }));

// ---- sign-in service -----------------------------------------------------------------

function requireApiKey(ctx) {
  const expected = ctx.service.options.publishableKey;
  if (!expected) return;
  const given = ctx.req.headers.apikey;
  if (!given) throw new HttpError(401, 'no_api_key', 'No API key found in request');
  if (given !== expected) throw new HttpError(401, 'invalid_api_key', 'Invalid API key');
}

const auth = [
  ['GET', '/auth/v1/authorize', ({ signIn, query }) => ({ redirect: signIn.authorize(query) })],
  ['POST', '/auth/v1/token', (ctx) => {
    requireApiKey(ctx);
    const grant = ctx.query.get('grant_type');
    if (grant === 'pkce') return [200, ctx.signIn.exchangeCode(ctx.body)];
    if (grant === 'refresh_token') return [200, ctx.signIn.refresh(ctx.body)];
    throw new HttpError(400, 'validation_failed', `Unsupported grant_type: ${grant ?? '(none)'}.`);
  }],
  ['GET', '/auth/v1/user', (ctx) => {
    requireApiKey(ctx);
    const { account } = ctx.signIn.requireBearer(ctx.req.headers.authorization);
    return [200, ctx.signIn.userWire(account)];
  }],
  ['POST', '/auth/v1/logout', (ctx) => {
    requireApiKey(ctx);
    ctx.signIn.logout(ctx.req.headers.authorization, ctx.query.get('scope') ?? 'global');
    return [204];
  }],
].map(([method, pattern, handler]) => ({ method, pattern, match: compilePattern(pattern), handler }));

// ---- control interface ---------------------------------------------------------------

function controlSessionTarget(state, body) {
  if (typeof body.sessionId === 'string') {
    const session = state.sessions.get(body.sessionId);
    if (!session) throw notFound(`No ZUN session ${body.sessionId}.`);
    return session;
  }
  if (typeof body.login === 'string') {
    const session = state.activeSession(state.requireAccount(body.login));
    if (!session) throw notFound(`${body.login} has no running ZUN session.`);
    return session;
  }
  const running = [...state.sessions.values()].filter((session) => session.status === 'running');
  if (running.length !== 1) throw badRequest('ambiguous', `Name a "sessionId" or "login": ${running.length} sessions are running.`);
  return running[0];
}

const objectBody = (body) => {
  if (body === undefined) return {};
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw badRequest('invalid_body', 'The control request needs a JSON object body.');
  return body;
};

const filterOf = (query) => ({
  method: query.get('method') ?? undefined,
  path: query.get('path') ?? undefined,
  since: Number(query.get('since') ?? 0),
});

const control = [
  ['GET', '/__control/health', () => [200, { ok: true }]],
  ['GET', '/__control/state', ({ state }) => [200, state.snapshot()]],
  ['POST', '/__control/reset', ({ service, body }) => [200, service.reset(body === undefined ? undefined : objectBody(body))]],
  ['POST', '/__control/seed', ({ state, body }) => [200, state.seed(body)]],
  ['POST', '/__control/sign-in', ({ state, body }) => {
    const spec = objectBody(body);
    if (spec.login !== undefined) state.requireAccount(spec.login);
    for (const field of ['error', 'errorCode', 'errorDescription']) {
      if (spec[field] !== undefined && typeof spec[field] !== 'string') throw badRequest('invalid_body', `"${field}" must be a string.`);
    }
    if (spec.login === undefined && spec.error === undefined) throw badRequest('invalid_body', 'Give a "login" or an "error".');
    state.nextSignIn = { login: spec.login, error: spec.error, errorCode: spec.errorCode, errorDescription: spec.errorDescription };
    return [200, { next: state.nextSignIn }];
  }],
  ['POST', '/__control/tokens', ({ state, signIn, body }) => {
    const account = state.requireAccount(objectBody(body).login);
    const providerToken = `gho_dev_${account.login}`;
    account.providerToken = providerToken;
    return [200, { ...signIn.startSession(account), provider_token: providerToken }];
  }],
  ['POST', '/__control/keys', ({ state, body }) => [200, state.issueKey(state.requireAccount(objectBody(body).login))]],
  ['POST', '/__control/sessions', ({ state, body }) => {
    const spec = objectBody(body);
    const account = state.requireAccount(spec.login);
    return [200, sessionWire(state.createSession(account, { agent: spec.agent ?? AGENTS[0] }))];
  }],
  ['POST', '/__control/stop', ({ state, body }) => [200, sessionWire(state.requestStop(controlSessionTarget(state, objectBody(body))))]],
  ['POST', '/__control/clock', ({ state, body }) => {
    const { advanceSeconds } = objectBody(body);
    if (typeof advanceSeconds !== 'number' || !Number.isFinite(advanceSeconds)) throw badRequest('invalid_body', '"advanceSeconds" must be a number.');
    state.advanceClock(advanceSeconds);
    return [200, { clockOffsetMs: state.clockOffsetMs, now: state.nowIso() }];
  }],
  ['POST', '/__control/config', ({ state, body }) => {
    const spec = objectBody(body);
    if (spec.requireGithubToken !== undefined) {
      if (typeof spec.requireGithubToken !== 'boolean') throw badRequest('invalid_body', '"requireGithubToken" must be true or false.');
      state.requireGithubToken = spec.requireGithubToken;
    }
    if (spec.accessTokenTtlSeconds !== undefined) {
      if (!Number.isInteger(spec.accessTokenTtlSeconds) || spec.accessTokenTtlSeconds < 1) {
        throw badRequest('invalid_body', '"accessTokenTtlSeconds" must be a positive integer.');
      }
      state.accessTokenTtlSeconds = spec.accessTokenTtlSeconds;
    }
    return [200, { requireGithubToken: state.requireGithubToken, accessTokenTtlSeconds: state.accessTokenTtlSeconds }];
  }],
  ['GET', '/__control/requests', ({ log, query }) => [200, { requests: log.filter(filterOf(query)) }]],
  ['DELETE', '/__control/requests', ({ log }) => {
    log.clear();
    return [200, { cleared: true }];
  }],
  ['GET', '/__control/requests/wait', async ({ log, query, res }) => {
    const abandoned = new AbortController();
    res.on('close', () => abandoned.abort());
    const found = await log.waitFor({
      signal: abandoned.signal,
      ...filterOf(query),
      count: Number(query.get('count') ?? 1),
      phase: query.get('phase') ?? 'answered',
    });
    return [200, { requests: found }];
  }],
  ['GET', '/__control/faults', ({ faults }) => [200, { faults: faults.list.map((f) => faults.describe(f)) }]],
  ['POST', '/__control/faults', ({ faults, body }) => [201, faults.describe(faults.add(body))]],
  ['DELETE', '/__control/faults', ({ faults }) => [200, { released: faults.clear() }]],
  ['DELETE', '/__control/faults/:id', ({ faults, params }) => [200, { released: faults.remove(Number(params.id)) }]],
  ['POST', '/__control/faults/:id/release', ({ faults, params }) => [200, { released: faults.release(Number(params.id)) }]],
].map(([method, pattern, handler]) => ({ method, pattern, match: compilePattern(pattern), handler }));

// ---- answers -------------------------------------------------------------------------

function apiError(res, error, headers) {
  sendJson(res, error.status, { error: { code: error.code, message: error.message } }, { ...headers, ...error.headers });
}

function authApiError(res, error, headers) {
  sendJson(
    res,
    error.status,
    { code: error.code, error_code: error.code, msg: error.message },
    { ...headers, ...error.headers, [API_VERSION_HEADER]: API_VERSION },
  );
}

function findRoute(table, method, path) {
  const candidates = [];
  for (const route of table) {
    const params = route.match(path);
    if (params === null) continue;
    if (route.method === method) return { route, params };
    candidates.push(route.method);
  }
  if (candidates.length > 0) {
    throw new HttpError(405, 'method_not_allowed', `${method} is not allowed on ${path}.`, { Allow: candidates.join(', ') });
  }
  return null;
}

function parsedBody(text) {
  const parsed = parseJsonBody(text);
  if (parsed.invalid) throw badRequest('invalid_json', `The request body is not valid JSON: ${parsed.error}`);
  return parsed.value;
}

// ---- the pipeline ----------------------------------------------------------------------

export async function handleRequest(service, req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  if (path === '/__control' || path.startsWith('/__control/')) return handleControl(service, req, res, url);

  const isAuth = path === '/auth/v1' || path.startsWith('/auth/v1/');
  const renderError = isAuth ? authApiError : apiError;
  let text = '';
  let readError = null;
  try {
    text = await readBody(req);
  } catch (error) {
    readError = error;
  }
  const logged = parseJsonBody(text);
  const entry = service.log.add({
    method: req.method,
    path,
    query: Object.fromEntries(url.searchParams),
    headers: { ...req.headers },
    body: logged.invalid ? text : logged.value ?? null,
  });
  res.on('finish', () => service.log.finish(entry, res.statusCode));
  res.on('close', () => service.log.finish(entry, null, 'closed'));

  let cors = {};
  let lost = false;
  try {
    if (readError) throw readError;
    const origin = req.headers.origin;
    if (origin !== undefined) {
      if (!service.originAllowed(origin)) {
        throw new HttpError(403, 'origin_not_allowed', `Requests from ${origin} are not allowed.`);
      }
      cors = { 'Access-Control-Allow-Origin': origin, Vary: 'Origin', 'Access-Control-Expose-Headers': API_VERSION_HEADER };
      if (req.method === 'OPTIONS' && req.headers['access-control-request-method']) {
        return preflight(req, res, cors);
      }
    }

    const fault = service.faults.take(req.method, path);
    if (fault) {
      const outcome = await applyFault(fault, req, res, cors);
      if (outcome === 'handled') return;
      lost = outcome === 'lost';
    }

    const answer = isAuth ? await serveAuth(service, req, url, text, cors) : await serveApi(service, req, url, text, cors);
    if (lost) return loseAnswer(service, req, entry, answer.status);
    if (answer.value === undefined) sendEmpty(res, answer.status, answer.headers);
    else sendJson(res, answer.status, answer.value, answer.headers);
  } catch (error) {
    if (res.headersSent || res.destroyed) return;
    const httpError = asHttpError(error);
    if (lost) return loseAnswer(service, req, entry, httpError.status);
    renderError(res, httpError, cors);
  }
}

// The service acted; its answer never leaves: the connection is closed instead.
function loseAnswer(service, req, entry, status) {
  service.log.finish(entry, status, 'lost');
  req.socket.destroy();
}

function asHttpError(error) {
  if (error instanceof HttpError) return error;
  return new HttpError(500, 'internal_error', `The stand-in service failed: ${error?.message ?? error}`);
}

function preflight(req, res, cors) {
  const headers = {
    ...cors,
    'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Allow-Headers':
      req.headers['access-control-request-headers'] ??
      'Authorization, Content-Type, Idempotency-Key, apikey, X-Client-Info, X-Supabase-Api-Version',
    'Access-Control-Max-Age': '600',
  };
  if (req.headers['access-control-request-private-network'] === 'true') {
    headers['Access-Control-Allow-Private-Network'] = 'true';
  }
  sendEmpty(res, 204, headers);
}

// Answers "handled" when the fault answered (or dropped) the request, "continue" to
// serve it, "lost" to serve it without sending the answer.
function applyFault(fault, req, res, cors) {
  if (fault.action === 'reset') {
    req.socket.destroy();
    return 'handled';
  }
  if (fault.action === 'lost') return 'lost';
  if (fault.action === 'fail') {
    const headers = { ...cors, ...fault.headers };
    if (fault.body === undefined) {
      sendJson(res, fault.status, { error: { code: 'injected_failure', message: 'Injected failure.' } }, headers);
    } else if (typeof fault.body === 'string') {
      sendText(res, fault.status, fault.body, fault.contentType ?? 'text/plain; charset=utf-8', headers);
    } else {
      sendJson(res, fault.status, fault.body, headers);
    }
    return 'handled';
  }
  // A held request whose client gave up meanwhile is not served: nobody would read
  // the answer, and writing to its closed connection would fail.
  return new Promise((resolve) => {
    const hold = {
      resume: () => resolve(res.destroyed ? 'handled' : 'continue'),
      drop: () => {
        req.socket.destroy();
        resolve('handled');
      },
    };
    fault.held.push(hold);
  });
}

// A POST that carries an Idempotency-Key is served once per key and account: a repeat
// gets the kept answer (see ServiceState.keptAnswer).
async function serveApi(service, req, url, text, cors) {
  const found = findRoute(api, req.method, url.pathname);
  if (!found) throw notFound(`There is no endpoint ${req.method} ${url.pathname}.`);
  const { state } = service;
  const idempotencyKey = req.method === 'POST' ? req.headers['idempotency-key'] : undefined;
  const ctx = { service, state, signIn: service.signIn, req, query: url.searchParams, params: found.params, idempotencyKey };
  ctx.account = authenticate(ctx, found.route.credential);
  ctx.body = parsedBody(text);
  const request = { method: req.method, path: url.pathname, body: ctx.body ?? null };
  const kept = idempotencyKey === undefined ? null : state.keptAnswer(ctx.account, idempotencyKey, request);
  if (kept) return { ...kept, headers: cors };
  const [status, value] = await found.route.handler(ctx);
  if (idempotencyKey !== undefined) state.keepAnswer(ctx.account, idempotencyKey, request, status, value);
  return { status, value, headers: cors };
}

async function serveAuth(service, req, url, text, cors) {
  const found = findRoute(auth, req.method, url.pathname);
  if (!found) throw new HttpError(404, 'not_found', `There is no endpoint ${req.method} ${url.pathname}.`);
  const ctx = { service, state: service.state, signIn: service.signIn, req, query: url.searchParams, params: found.params };
  ctx.body = parsedBody(text);
  const answer = await found.route.handler(ctx);
  const headers = { ...cors, [API_VERSION_HEADER]: API_VERSION };
  if (answer.redirect) return { status: 302, value: undefined, headers: { ...headers, Location: answer.redirect } };
  const [status, value] = answer;
  return { status, value, headers };
}

// The control interface answers programs only: a browser page on any origin is
// refused, so a web page cannot reset or steer the service.
async function handleControl(service, req, res, url) {
  try {
    if (req.headers.origin !== undefined) {
      throw new HttpError(403, 'origin_not_allowed', 'The control interface does not answer browser pages.');
    }
    const text = await readBody(req);
    const found = findRoute(control, req.method, url.pathname);
    if (!found) throw notFound(`There is no control endpoint ${req.method} ${url.pathname}.`);
    const ctx = {
      service,
      state: service.state,
      signIn: service.signIn,
      log: service.log,
      faults: service.faults,
      req,
      res,
      query: url.searchParams,
      params: found.params,
      body: parsedBody(text),
    };
    const [status, value] = await found.route.handler(ctx);
    sendJson(res, status, value);
  } catch (error) {
    if (res.headersSent || res.destroyed) return;
    apiError(res, asHttpError(error), {});
  }
}
