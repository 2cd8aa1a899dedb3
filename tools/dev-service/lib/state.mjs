// The in-memory world of the stand-in service: accounts with their reporting key and
// GitHub token, repositories and issues, ZUN sessions, runs, draft pull requests and
// the sign-in records. Every rule the routes rely on lives here, so tests can also
// drive it directly.
import { randomUUID } from 'node:crypto';
import { HttpError, badRequest, conflict, notFound } from './http.mjs';
import { randomToken, sha256Hex } from './tokens.mjs';

export const DEFAULT_KEY_PREFIX = 'zun_live_';
// Both sides of the key display cut a key to this many characters.
export const KEY_PREFIX_LENGTH = 13;
export const AGENTS = Object.freeze(['claude', 'codex']);
export const RUN_STATUSES = Object.freeze(['queued', 'running', 'needs_input', 'done', 'failed']);
export const SESSION_END_STATUSES = Object.freeze(['done', 'stopped', 'failed']);

// Run status changes the service accepts. A patch that repeats "queued" or "running"
// is not a change; a finished run ("done", "failed") accepts nothing at all.
const RUN_TRANSITIONS = {
  queued: ['queued', 'running'],
  running: ['running', 'needs_input', 'done', 'failed'],
  needs_input: ['running'],
  done: [],
  failed: [],
};
const TERMINAL_RUN = new Set(['done', 'failed']);

const FULL_NAME = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;
const lower = (text) => text.toLowerCase();
const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isCount = (value) => Number.isInteger(value) && value >= 0;

// Rejects members outside `allowed`, naming them.
function onlyFields(body, allowed, what) {
  const unknown = Object.keys(body).filter((key) => !allowed.includes(key));
  if (unknown.length > 0) {
    throw badRequest('unknown_field', `${what} does not take ${unknown.map((k) => `"${k}"`).join(', ')}.`);
  }
}

function requireObject(body, what) {
  if (!isPlainObject(body)) throw badRequest('invalid_body', `${what} needs a JSON object body.`);
  return body;
}

function requireString(body, field, what, { allowEmpty = false } = {}) {
  const value = body[field];
  if (typeof value !== 'string' || (!allowEmpty && value.trim() === '')) {
    throw badRequest('invalid_field', `${what}: "${field}" must be a${allowEmpty ? '' : ' non-empty'} string.`);
  }
  return value;
}

function optionalText(body, field, what) {
  const value = body[field];
  if (value !== undefined && value !== null && typeof value !== 'string') {
    throw badRequest('invalid_field', `${what}: "${field}" must be a string or null.`);
  }
  return value;
}

export class ServiceState {
  constructor({ keyPrefix = DEFAULT_KEY_PREFIX, requireGithubToken = false, accessTokenTtlSeconds = 3600 } = {}) {
    if (typeof keyPrefix !== 'string' || keyPrefix.length === 0) throw new Error('keyPrefix must be a non-empty string');
    this.keyPrefix = keyPrefix;
    this.requireGithubToken = Boolean(requireGithubToken);
    this.accessTokenTtlSeconds = accessTokenTtlSeconds;
    this.clockOffsetMs = 0;
    this.clear();
  }

  // ---- clock -----------------------------------------------------------------

  now() {
    return Date.now() + this.clockOffsetMs;
  }

  nowIso() {
    return new Date(this.now()).toISOString();
  }

  advanceClock(seconds) {
    this.clockOffsetMs += seconds * 1000;
  }

  // ---- whole state -----------------------------------------------------------

  clear() {
    this.accounts = new Map(); // id -> account
    this.keyIndex = new Map(); // sha256(key) -> account id, active keys only
    this.repositories = new Map(); // lower-case full name -> repository
    this.issues = []; // in seeding order
    this.sessions = new Map();
    this.runs = new Map();
    this.idempotency = new Map(); // account id + "\n" + key -> kept answer (keepAnswer)
    this.pullRequests = [];
    this.signInAs = null;
    this.nextSignIn = null;
    this.authorizations = new Map(); // code -> pending authorisation
    this.authSessions = new Map(); // id -> signed-in session
    this.refreshTokens = new Map(); // token -> { authSessionId, usedAt }
    this.clockOffsetMs = 0;
  }

  // Adds accounts, repositories and issues. Everything is checked before anything is
  // added, so a seed with a mistake changes nothing.
  seed(seed) {
    if (!isPlainObject(seed)) throw badRequest('invalid_seed', 'The seed must be a JSON object.');
    onlyFields(seed, ['accounts', 'repositories', 'issues', 'signInAs'], 'The seed');
    const accounts = seed.accounts ?? [];
    const repositories = seed.repositories ?? [];
    const issues = seed.issues ?? [];
    for (const [name, list] of [['accounts', accounts], ['repositories', repositories], ['issues', issues]]) {
      if (!Array.isArray(list)) throw badRequest('invalid_seed', `seed.${name} must be an array.`);
    }

    const newRepos = new Map();
    const repoKnown = (fullName) => this.repositories.has(lower(fullName)) || newRepos.has(lower(fullName));
    const addImpliedRepo = (fullName, where) => {
      if (typeof fullName !== 'string' || !FULL_NAME.test(fullName)) {
        throw badRequest('invalid_seed', `${where} must be a repository full name like "owner/name".`);
      }
      if (!repoKnown(fullName)) newRepos.set(lower(fullName), { fullName, defaultBranch: 'main' });
    };

    repositories.forEach((repo, i) => {
      const where = `seed.repositories[${i}]`;
      if (!isPlainObject(repo)) throw badRequest('invalid_seed', `${where} must be an object.`);
      onlyFields(repo, ['fullName', 'defaultBranch'], where);
      if (typeof repo.fullName !== 'string' || !FULL_NAME.test(repo.fullName)) {
        throw badRequest('invalid_seed', `${where}.fullName must be a repository full name like "owner/name".`);
      }
      if (repoKnown(repo.fullName)) throw badRequest('invalid_seed', `${where}: ${repo.fullName} is already known.`);
      const defaultBranch = repo.defaultBranch ?? 'main';
      if (typeof defaultBranch !== 'string' || defaultBranch === '') {
        throw badRequest('invalid_seed', `${where}.defaultBranch must be a non-empty string.`);
      }
      newRepos.set(lower(repo.fullName), { fullName: repo.fullName, defaultBranch });
    });

    const logins = new Set([...this.accounts.values()].map((a) => lower(a.login)));
    const newAccounts = accounts.map((account, i) => {
      const where = `seed.accounts[${i}]`;
      if (!isPlainObject(account)) throw badRequest('invalid_seed', `${where} must be an object.`);
      onlyFields(account, ['login', 'email', 'name', 'githubToken', 'reportingKey', 'watchedRepos'], where);
      if (typeof account.login !== 'string' || !/^[A-Za-z0-9-]+$/.test(account.login)) {
        throw badRequest('invalid_seed', `${where}.login must be a GitHub login (letters, digits, "-").`);
      }
      if (logins.has(lower(account.login))) throw badRequest('invalid_seed', `${where}: the login ${account.login} is already taken.`);
      logins.add(lower(account.login));
      for (const field of ['email', 'name', 'githubToken']) {
        if (account[field] !== undefined && account[field] !== null && typeof account[field] !== 'string') {
          throw badRequest('invalid_seed', `${where}.${field} must be a string or null.`);
        }
      }
      if (account.reportingKey !== undefined) {
        if (typeof account.reportingKey !== 'string' || !account.reportingKey.startsWith(this.keyPrefix)) {
          throw badRequest('invalid_seed', `${where}.reportingKey must be a string starting with "${this.keyPrefix}".`);
        }
        if (this.keyIndex.has(sha256Hex(account.reportingKey))) {
          throw badRequest('invalid_seed', `${where}.reportingKey is already in use.`);
        }
      }
      const watched = account.watchedRepos ?? [];
      if (!Array.isArray(watched)) throw badRequest('invalid_seed', `${where}.watchedRepos must be an array.`);
      watched.forEach((fullName, j) => addImpliedRepo(fullName, `${where}.watchedRepos[${j}]`));
      return account;
    });

    const issueIds = new Set(this.issues.map((issue) => lower(issue.issueId)));
    const baseTime = this.now();
    const newIssues = issues.map((issue, i) => {
      const where = `seed.issues[${i}]`;
      if (!isPlainObject(issue)) throw badRequest('invalid_seed', `${where} must be an object.`);
      onlyFields(issue, ['repo', 'number', 'title', 'body', 'url', 'createdAt', 'state'], where);
      addImpliedRepo(issue.repo, `${where}.repo`);
      if (!Number.isSafeInteger(issue.number) || issue.number < 1) {
        throw badRequest('invalid_seed', `${where}.number must be a positive integer.`);
      }
      if (typeof issue.title !== 'string') throw badRequest('invalid_seed', `${where}.title must be a string.`);
      if (issue.body !== undefined && issue.body !== null && typeof issue.body !== 'string') {
        throw badRequest('invalid_seed', `${where}.body must be a string or null.`);
      }
      if (issue.url !== undefined && typeof issue.url !== 'string') throw badRequest('invalid_seed', `${where}.url must be a string.`);
      let createdAt = new Date(baseTime + i).toISOString();
      if (issue.createdAt !== undefined) {
        const parsed = typeof issue.createdAt === 'string' ? Date.parse(issue.createdAt) : Number.NaN;
        if (Number.isNaN(parsed)) throw badRequest('invalid_seed', `${where}.createdAt must be a date-time text.`);
        createdAt = new Date(parsed).toISOString();
      }
      const state = issue.state ?? 'ready';
      if (!['ready', 'open'].includes(state)) throw badRequest('invalid_seed', `${where}.state must be "ready" or "open".`);
      const repo = (this.repositories.get(lower(issue.repo)) ?? newRepos.get(lower(issue.repo))).fullName;
      const issueId = `${repo}#${issue.number}`;
      if (issueIds.has(lower(issueId))) throw badRequest('invalid_seed', `${where}: ${issueId} is already known.`);
      issueIds.add(lower(issueId));
      return {
        issueId,
        repo,
        number: issue.number,
        title: issue.title,
        body: issue.body ?? '',
        url: issue.url ?? `https://github.com/${repo}/issues/${issue.number}`,
        createdAt,
        state,
        claimedBySession: null,
        claimedAt: null,
        releasedAt: null,
        pullRequestUrl: null,
      };
    });

    if (seed.signInAs !== undefined && seed.signInAs !== null) {
      if (typeof seed.signInAs !== 'string' || !logins.has(lower(seed.signInAs))) {
        throw badRequest('invalid_seed', 'seed.signInAs must name a seeded account login.');
      }
    }

    // Everything checked: apply.
    for (const [key, repo] of newRepos) this.repositories.set(key, repo);
    const created = newAccounts.map((account) => {
      const record = {
        id: randomUUID(),
        login: account.login,
        email: account.email ?? `${lower(account.login)}@users.noreply.github.com`,
        name: account.name ?? account.login,
        githubId: 1000 + this.accounts.size + 1,
        createdAt: this.nowIso(),
        githubToken: account.githubToken ?? null,
        providerToken: null,
        watchedRepos: (account.watchedRepos ?? []).map((fullName) => this.repositories.get(lower(fullName)).fullName),
        key: null,
        revokedKeys: [],
      };
      this.accounts.set(record.id, record);
      if (account.reportingKey !== undefined) this.installKey(record, account.reportingKey);
      return { id: record.id, login: record.login };
    });
    this.issues.push(...newIssues);
    if (seed.signInAs) this.signInAs = seed.signInAs;
    return { accounts: created, repositories: [...newRepos.values()].map((r) => r.fullName), issues: newIssues.map((i) => i.issueId) };
  }

  // ---- accounts and reporting keys -------------------------------------------

  accountByLogin(login) {
    if (typeof login !== 'string') return null;
    for (const account of this.accounts.values()) if (lower(account.login) === lower(login)) return account;
    return null;
  }

  requireAccount(login) {
    const account = this.accountByLogin(login);
    if (!account) throw notFound(`No account with the login ${login}.`);
    return account;
  }

  accountForKey(key) {
    const id = this.keyIndex.get(sha256Hex(key));
    return id ? this.accounts.get(id) ?? null : null;
  }

  installKey(account, key) {
    if (account.key) this.revokeKey(account);
    account.key = { hash: sha256Hex(key), prefix: this.prefixOf(key), createdAt: this.nowIso() };
    this.keyIndex.set(account.key.hash, account.id);
  }

  prefixOf(key) {
    return Array.from(key).slice(0, KEY_PREFIX_LENGTH).join('');
  }

  // Issues a fresh key; the account's previous key stops working at once.
  issueKey(account) {
    const key = `${this.keyPrefix}${randomToken(24)}`;
    this.installKey(account, key);
    return { key, prefix: account.key.prefix, created_at: account.key.createdAt };
  }

  activeKey(account) {
    return account.key ? { prefix: account.key.prefix, created_at: account.key.createdAt } : null;
  }

  revokeKey(account) {
    if (!account.key) return false;
    this.keyIndex.delete(account.key.hash);
    account.revokedKeys.push({ ...account.key, revokedAt: this.nowIso() });
    account.key = null;
    return true;
  }

  storeGithubToken(account, body) {
    requireObject(body, 'Storing the GitHub token');
    onlyFields(body, ['token'], 'Storing the GitHub token');
    account.githubToken = requireString(body, 'token', 'Storing the GitHub token');
    return { stored: true };
  }

  requireGithub(account) {
    if (this.requireGithubToken && !account.githubToken) {
      throw conflict('github_not_connected', 'zun.velto has no GitHub token for this account. Sign in with GitHub again.');
    }
  }

  // ---- repositories and issues -----------------------------------------------

  watches(account, fullName) {
    return account.watchedRepos.some((repo) => lower(repo) === lower(fullName));
  }

  readyIssues(account) {
    return this.issues
      .filter((issue) => issue.state === 'ready' && this.watches(account, issue.repo))
      .sort((a, b) => a.createdAt.localeCompare(b.createdAt) || a.repo.localeCompare(b.repo) || a.number - b.number);
  }

  readyQueue(account) {
    this.requireGithub(account);
    const ready = this.readyIssues(account);
    const repos = [];
    for (const issue of ready) if (!repos.includes(issue.repo)) repos.push(issue.repo);
    return { count: ready.length, repos, oldest: ready.length > 0 ? this.issueWire(ready[0]) : null };
  }

  findIssue(repo, number) {
    return this.issues.find((issue) => lower(issue.repo) === lower(repo) && issue.number === number) ?? null;
  }

  defaultBranchOf(repo) {
    return this.repositories.get(lower(repo))?.defaultBranch ?? 'main';
  }

  issueWire(issue) {
    return {
      ...this.claimedIssueWire(issue),
      created_at: issue.createdAt,
      ready_for_agent: issue.state === 'ready',
    };
  }

  claimedIssueWire(issue) {
    return {
      issue_id: issue.issueId,
      repo: issue.repo,
      number: issue.number,
      title: issue.title,
      body: issue.body,
      url: issue.url,
      default_branch: this.defaultBranchOf(issue.repo),
    };
  }

  // ---- ZUN sessions ----------------------------------------------------------

  sessionWire(session) {
    return {
      id: session.id,
      agent: session.agent,
      status: session.status,
      current_run_id: session.currentRunId,
      completed_count: session.completedCount,
      failed_count: session.failedCount,
      needs_input_count: session.needsInputCount,
      stop_requested_at: session.stopRequestedAt,
      started_at: session.startedAt,
      updated_at: session.updatedAt,
      finished_at: session.finishedAt,
    };
  }

  activeSession(account) {
    let found = null;
    for (const session of this.sessions.values()) {
      if (session.accountId === account.id && session.status === 'running') found = session;
    }
    return found;
  }

  ownedSession(account, id) {
    const session = this.sessions.get(id);
    if (!session || session.accountId !== account.id) throw notFound(`No ZUN session ${id}.`);
    return session;
  }

  createSession(account, body) {
    requireObject(body, 'Creating a ZUN session');
    onlyFields(body, ['agent'], 'Creating a ZUN session');
    if (!AGENTS.includes(body.agent)) {
      throw badRequest('invalid_agent', 'Creating a ZUN session: "agent" must be "claude" or "codex".');
    }
    const active = this.activeSession(account);
    if (active) throw conflict('session_active', `A ZUN session is already running for this account (${active.id}).`);
    const now = this.nowIso();
    const session = {
      id: randomUUID(),
      accountId: account.id,
      agent: body.agent,
      status: 'running',
      currentRunId: null,
      completedCount: 0,
      failedCount: 0,
      needsInputCount: 0,
      stopRequestedAt: null,
      startedAt: now,
      updatedAt: now,
      finishedAt: null,
      claimedIssueIds: [],
    };
    this.sessions.set(session.id, session);
    return session;
  }

  // Cancelling twice is fine; cancelling a session that ended otherwise is not.
  cancelSession(account, id) {
    const session = this.ownedSession(account, id);
    if (session.status === 'cancelled') return session;
    if (session.status !== 'running') {
      throw conflict('session_finished', `The ZUN session ${id} already ended as ${session.status}.`);
    }
    const now = this.nowIso();
    Object.assign(session, { status: 'cancelled', currentRunId: null, finishedAt: now, updatedAt: now });
    return session;
  }

  // The phone's stop button: the session works its current issue to the end and is
  // handed no further issue. The first request's time is kept.
  requestStop(session) {
    if (session.status !== 'running') {
      throw conflict('session_finished', `The ZUN session ${session.id} already ended as ${session.status}.`);
    }
    if (!session.stopRequestedAt) {
      session.stopRequestedAt = this.nowIso();
      session.updatedAt = session.stopRequestedAt;
    }
    return session;
  }

  patchSession(account, id, body) {
    const session = this.ownedSession(account, id);
    const what = 'Updating a ZUN session';
    requireObject(body, what);
    onlyFields(body, ['current_run_id', 'status', 'completed_count', 'failed_count', 'needs_input_count'], what);
    if ('current_run_id' in body) {
      const runId = body.current_run_id;
      if (runId !== null && typeof runId !== 'string') throw badRequest('invalid_field', `${what}: "current_run_id" must be a string or null.`);
      if (runId !== null) {
        const run = this.runs.get(runId);
        if (!run || run.accountId !== account.id) throw badRequest('unknown_run', `${what}: there is no run ${runId}.`);
      }
    }
    if ('status' in body && !SESSION_END_STATUSES.includes(body.status)) {
      throw badRequest('invalid_status', `${what}: "status" must be "done", "stopped" or "failed".`);
    }
    const counters = { completed_count: 'completedCount', failed_count: 'failedCount', needs_input_count: 'needsInputCount' };
    for (const field of Object.keys(counters)) {
      if (field in body && !isCount(body[field])) throw badRequest('invalid_field', `${what}: "${field}" must be a non-negative integer.`);
    }

    if (session.status !== 'running') {
      // An ended session keeps its record. Marking it failed again (the app's recovery
      // after a crash) and repeating what it already holds are accepted as no-ops.
      const noOp =
        (!('status' in body) || body.status === 'failed' || body.status === session.status) &&
        (!('current_run_id' in body) || body.current_run_id === null || body.current_run_id === session.currentRunId) &&
        Object.entries(counters).every(([field, key]) => !(field in body) || body[field] === session[key]);
      if (!noOp) throw conflict('session_finished', `The ZUN session ${id} already ended as ${session.status}.`);
      return session;
    }

    const now = this.nowIso();
    if ('current_run_id' in body) session.currentRunId = body.current_run_id;
    for (const [field, key] of Object.entries(counters)) if (field in body) session[key] = body[field];
    if ('status' in body) {
      session.status = body.status;
      session.finishedAt = now;
    }
    session.updatedAt = now;
    return session;
  }

  // The oldest ready issue of the account's watched repositories, handed out once.
  // A session that ended or was asked to stop gets no issue.
  claimNext(account, id) {
    const session = this.ownedSession(account, id);
    if (session.status !== 'running' || session.stopRequestedAt) return null;
    this.requireGithub(account);
    const [issue] = this.readyIssues(account);
    if (!issue) return null;
    const now = this.nowIso();
    Object.assign(issue, { state: 'claimed', claimedBySession: session.id, claimedAt: now });
    session.claimedIssueIds.push(issue.issueId);
    session.updatedAt = now;
    return issue;
  }

  claimedIssue(account, session, body, what) {
    const number = body.issue_number;
    if (!Number.isSafeInteger(number) || number < 1) throw badRequest('invalid_field', `${what}: "issue_number" must be a positive integer.`);
    const repo = requireString(body, 'repo', what);
    const issue = this.findIssue(repo, number);
    if (!issue) throw notFound(`There is no issue ${repo}#${number}.`);
    if (issue.state !== 'claimed' || issue.claimedBySession !== session.id) {
      throw conflict('not_claimed', `${issue.issueId} is not claimed by the ZUN session ${session.id}.`);
    }
    return issue;
  }

  // The agent changed nothing: the claim ends without a pull request. The issue does
  // not go back to the ready queue, or the same session would claim it again at once.
  releaseIssue(account, id, body) {
    const session = this.ownedSession(account, id);
    const what = 'Releasing an issue';
    requireObject(body, what);
    onlyFields(body, ['issue_number', 'repo'], what);
    const issue = this.claimedIssue(account, session, body, what);
    this.requireGithub(account);
    Object.assign(issue, { state: 'released', releasedAt: this.nowIso() });
    return { released: true, issue_id: issue.issueId };
  }

  openDraftPullRequest(account, id, body) {
    const session = this.ownedSession(account, id);
    const what = 'Opening a draft pull request';
    requireObject(body, what);
    onlyFields(body, ['base', 'body', 'head', 'issue_number', 'repo', 'title'], what);
    const base = requireString(body, 'base', what);
    const head = requireString(body, 'head', what);
    const text = requireString(body, 'body', what, { allowEmpty: true });
    const title = requireString(body, 'title', what, { allowEmpty: true });
    if (head === base) throw badRequest('invalid_field', `${what}: "head" and "base" must differ.`);
    const issue = this.claimedIssue(account, session, body, what);
    this.requireGithub(account);
    const number = this.nextNumber(issue.repo);
    const url = `https://github.com/${issue.repo}/pull/${number}`;
    const pull = {
      repo: issue.repo,
      number,
      url,
      draft: true,
      title,
      body: text,
      head,
      base,
      issue_number: issue.number,
      session_id: session.id,
      created_at: this.nowIso(),
    };
    this.pullRequests.push(pull);
    Object.assign(issue, { state: 'pull_request', pullRequestUrl: url });
    return pull;
  }

  // Issues and pull requests share one number sequence per repository.
  nextNumber(repo) {
    let highest = 0;
    for (const issue of this.issues) if (lower(issue.repo) === lower(repo)) highest = Math.max(highest, issue.number);
    for (const pull of this.pullRequests) if (lower(pull.repo) === lower(repo)) highest = Math.max(highest, pull.number);
    return highest + 1;
  }

  // ---- idempotency -----------------------------------------------------------

  // The first successful answer to a POST with an Idempotency-Key, kept per account
  // and key with the request it answered (`{method, path, body}`). A repeat of that
  // request (body members in any order) gets the same status and body again, and the
  // service does not act twice; the same key on a different request is refused. An
  // error answer is not kept: nothing was done, so a repeat is served afresh.
  // Answers null for a key not seen yet.
  keptAnswer(account, key, request) {
    if (typeof key !== 'string' || key.length === 0 || key.length > 255) {
      throw badRequest('invalid_idempotency_key', 'The Idempotency-Key header must hold 1 to 255 characters.');
    }
    const kept = this.idempotency.get(`${account.id}\n${key}`);
    if (!kept) return null;
    if (kept.fingerprint !== canonicalJson(request)) {
      throw new HttpError(422, 'idempotency_key_reused', 'This Idempotency-Key was already used for a different request.');
    }
    kept.replays += 1;
    return { status: kept.status, value: structuredClone(kept.value) };
  }

  keepAnswer(account, key, request, status, value) {
    if (status < 200 || status > 299) return;
    this.idempotency.set(`${account.id}\n${key}`, {
      accountId: account.id,
      key,
      method: request.method,
      path: request.path,
      fingerprint: canonicalJson(request),
      status,
      value: structuredClone(value),
      at: this.nowIso(),
      replays: 0,
    });
  }

  // ---- runs ------------------------------------------------------------------

  runWire(run) {
    return {
      id: run.id,
      issue_id: run.issueId,
      repo: run.repo,
      title: run.title,
      agent: run.agent,
      status: run.status,
      progress: run.progress,
      report: run.report,
      test: run.test,
      created_at: run.createdAt,
      updated_at: run.updatedAt,
      finished_at: run.finishedAt,
    };
  }

  newRun(account, fields) {
    const now = this.nowIso();
    const run = {
      id: randomUUID(),
      accountId: account.id,
      issueId: fields.issueId,
      repo: fields.repo ?? null,
      title: fields.title,
      agent: fields.agent,
      status: fields.status,
      progress: fields.progress ?? null,
      report: fields.report ?? null,
      test: Boolean(fields.test),
      idempotencyKey: fields.idempotencyKey ?? null,
      createdAt: now,
      updatedAt: now,
      finishedAt: TERMINAL_RUN.has(fields.status) ? now : null,
      history: [{ status: fields.status, at: now }],
    };
    this.runs.set(run.id, run);
    return run;
  }

  // Creates a run. A repeat with the same Idempotency-Key never gets here: it gets the
  // first answer (keptAnswer); the key is recorded on the run.
  createRun(account, body, idempotencyKey) {
    const what = 'Creating a run';
    requireObject(body, what);
    onlyFields(body, ['agent', 'issue_id', 'repo', 'status', 'title', 'progress'], what);
    const issueId = requireString(body, 'issue_id', what);
    const title = requireString(body, 'title', what, { allowEmpty: true });
    const agent = requireString(body, 'agent', what);
    if (!['queued', 'running'].includes(body.status)) {
      throw badRequest('invalid_status', `${what}: "status" must be "queued" or "running".`);
    }
    const repo = optionalText(body, 'repo', what);
    const progress = optionalText(body, 'progress', what);
    return this.newRun(account, { issueId, title, agent, status: body.status, repo, progress, idempotencyKey });
  }

  ownedRun(account, id) {
    const run = this.runs.get(id);
    if (!run || run.accountId !== account.id) throw notFound(`No run ${id}.`);
    return run;
  }

  patchRun(account, id, body) {
    const run = this.ownedRun(account, id);
    const what = 'Updating a run';
    requireObject(body, what);
    onlyFields(body, ['status', 'progress', 'report'], what);
    if ('status' in body && !RUN_STATUSES.includes(body.status)) {
      throw badRequest('invalid_status', `${what}: "status" must be one of ${RUN_STATUSES.join(', ')}.`);
    }
    optionalText(body, 'progress', what);
    optionalText(body, 'report', what);
    if (TERMINAL_RUN.has(run.status)) {
      throw conflict('run_finished', `The run ${id} is already ${run.status}; a finished run cannot change.`);
    }
    if ('status' in body && !RUN_TRANSITIONS[run.status].includes(body.status)) {
      throw conflict('invalid_transition', `A run cannot move from ${run.status} to ${body.status}.`);
    }
    const now = this.nowIso();
    if ('progress' in body) run.progress = body.progress;
    if ('report' in body) run.report = body.report;
    if ('status' in body && body.status !== run.status) {
      run.status = body.status;
      run.history.push({ status: body.status, at: now });
      if (TERMINAL_RUN.has(body.status)) run.finishedAt = now;
    }
    run.updatedAt = now;
    return run;
  }

  // A finished run that shows on the phone, so the user can see the key works.
  testRun(account) {
    return this.newRun(account, {
      issueId: 'zun.velto test run',
      title: 'zun.velto test run',
      agent: 'zun.velto',
      status: 'done',
      progress: 'Test run received.',
      report: '## Test run\n\nThis Mac can report to zun.velto.\n',
      test: true,
    });
  }

  // ---- a readable copy of everything -------------------------------------------

  snapshot() {
    const loginOf = (accountId) => this.accounts.get(accountId)?.login ?? null;
    return {
      keyPrefix: this.keyPrefix,
      clockOffsetMs: this.clockOffsetMs,
      signInAs: this.signInAs,
      accounts: [...this.accounts.values()].map((a) => ({
        id: a.id,
        login: a.login,
        email: a.email,
        githubToken: a.githubToken,
        providerToken: a.providerToken,
        watchedRepos: [...a.watchedRepos],
        activeKey: this.activeKey(a),
        revokedKeys: a.revokedKeys.map((k) => ({ prefix: k.prefix, created_at: k.createdAt, revoked_at: k.revokedAt })),
      })),
      repositories: [...this.repositories.values()].map((r) => ({ ...r })),
      issues: this.issues.map((i) => ({
        ...this.issueWire(i),
        state: i.state,
        claimed_by_session: i.claimedBySession,
        claimed_at: i.claimedAt,
        released_at: i.releasedAt,
        pull_request_url: i.pullRequestUrl,
      })),
      sessions: [...this.sessions.values()].map((s) => ({
        ...this.sessionWire(s),
        account: loginOf(s.accountId),
        claimed_issues: [...s.claimedIssueIds],
      })),
      runs: [...this.runs.values()].map((r) => ({
        ...this.runWire(r),
        account: loginOf(r.accountId),
        idempotency_key: r.idempotencyKey,
        history: r.history.map((h) => ({ ...h })),
      })),
      pullRequests: this.pullRequests.map((p) => ({ ...p })),
      idempotencyKeys: [...this.idempotency.values()].map((k) => ({
        account: loginOf(k.accountId),
        key: k.key,
        method: k.method,
        path: k.path,
        status: k.status,
        at: k.at,
        replays: k.replays,
      })),
      authorizations: [...this.authorizations.values()].map((a) => ({
        login: loginOf(a.accountId),
        redirect_to: a.redirectTo,
        scopes: a.scopes,
        code_challenge: a.challenge,
        code_challenge_method: a.method,
        used: a.used,
        created_at: new Date(a.createdAt).toISOString(),
      })),
      signedInSessions: [...this.authSessions.values()].map((s) => ({
        id: s.id,
        login: loginOf(s.accountId),
        created_at: new Date(s.createdAt).toISOString(),
        revoked_at: s.revokedAt ? new Date(s.revokedAt).toISOString() : null,
      })),
    };
  }
}

// JSON with object members in name order, for comparing two bodies by content.
export function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (isPlainObject(value)) {
    return `{${Object.keys(value)
      .sort()
      .map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value);
}

