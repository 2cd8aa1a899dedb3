// The in-memory world of the stand-in service: accounts with their reporting key and
// GitHub token, repositories and issues, ZUN sessions, runs, draft pull requests and
// the sign-in records, and the rules on them (ownership, claims, status changes, kept
// answers), so tests can also drive it directly. Request bodies are checked in
// validation.mjs, seeds in seed.mjs; wire.mjs shapes the answers.
import { randomUUID } from 'node:crypto';
import { HttpError, badRequest, conflict, notFound } from './http.mjs';
import { applySeed } from './seed.mjs';
import { randomToken, sha256Hex } from './tokens.mjs';
import {
  SESSION_COUNTERS,
  checkDraftPullRequest,
  checkFields,
  checkIssueRef,
  checkRunCreate,
  checkRunPatch,
  checkSessionCreate,
  checkSessionPatch,
  isPlainObject,
  lower,
  requireString,
} from './validation.mjs';
import { activeKeyWire, issueWire, stateSnapshot } from './wire.mjs';

export const DEFAULT_KEY_PREFIX = 'zun_live_';
// Both sides of the key display cut a key to this many characters.
export const KEY_PREFIX_LENGTH = 13;
export { AGENTS, RUN_STATUSES, SESSION_END_STATUSES } from './validation.mjs';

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

  // Adds accounts, repositories and issues (see seed.mjs); a seed with a mistake
  // changes nothing.
  seed(seed) {
    return applySeed(this, seed);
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
    return activeKeyWire(account.key);
  }

  revokeKey(account) {
    if (!account.key) return false;
    this.keyIndex.delete(account.key.hash);
    account.revokedKeys.push({ ...account.key, revokedAt: this.nowIso() });
    account.key = null;
    return true;
  }

  storeGithubToken(account, body) {
    checkFields(body, ['token'], 'Storing the GitHub token');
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
    return { count: ready.length, repos, oldest: ready.length > 0 ? issueWire(ready[0], this.defaultBranchOf(ready[0].repo)) : null };
  }

  findIssue(repo, number) {
    return this.issues.find((issue) => lower(issue.repo) === lower(repo) && issue.number === number) ?? null;
  }

  defaultBranchOf(repo) {
    return this.repositories.get(lower(repo))?.defaultBranch ?? 'main';
  }

  // ---- ZUN sessions ----------------------------------------------------------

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
    const { agent } = checkSessionCreate(body);
    const active = this.activeSession(account);
    if (active) throw conflict('session_active', `A ZUN session is already running for this account (${active.id}).`);
    const now = this.nowIso();
    const session = {
      id: randomUUID(),
      accountId: account.id,
      agent,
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
    checkSessionPatch(body, (runId) => {
      const run = this.runs.get(runId);
      return Boolean(run) && run.accountId === account.id;
    });
    const counters = SESSION_COUNTERS;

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

  // The issue a release or a draft pull request names: one the session claimed, or
  // one an earlier session of the same account claimed and left without a pull
  // request or release (a session continuing an answered issue works it unclaimed,
  // as runs of the hook handler and the skill belong to no claim).
  claimedIssue(account, session, body, what) {
    const { repo, number } = checkIssueRef(body, what);
    const issue = this.findIssue(repo, number);
    if (!issue) throw notFound(`There is no issue ${repo}#${number}.`);
    const claimer = issue.state === 'claimed' ? this.sessions.get(issue.claimedBySession) : undefined;
    if (!claimer || claimer.accountId !== account.id) {
      throw conflict('not_claimed', `${issue.issueId} is not claimed by the ZUN session ${session.id}.`);
    }
    return issue;
  }

  // The agent changed nothing: the claim ends without a pull request. The issue does
  // not go back to the ready queue, or the same session would claim it again at once.
  releaseIssue(account, id, body) {
    const session = this.ownedSession(account, id);
    const what = 'Releasing an issue';
    checkFields(body, ['issue_number', 'repo'], what);
    const issue = this.claimedIssue(account, session, body, what);
    this.requireGithub(account);
    Object.assign(issue, { state: 'released', releasedAt: this.nowIso() });
    return { released: true, issue_id: issue.issueId };
  }

  openDraftPullRequest(account, id, body) {
    const session = this.ownedSession(account, id);
    const what = 'Opening a draft pull request';
    const { base, head, text, title } = checkDraftPullRequest(body, what);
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
    return this.newRun(account, { ...checkRunCreate(body), idempotencyKey });
  }

  ownedRun(account, id) {
    const run = this.runs.get(id);
    if (!run || run.accountId !== account.id) throw notFound(`No run ${id}.`);
    return run;
  }

  patchRun(account, id, body) {
    const run = this.ownedRun(account, id);
    checkRunPatch(body);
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
    return stateSnapshot(this);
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

