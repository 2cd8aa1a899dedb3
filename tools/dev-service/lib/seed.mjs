// Seeding the stand-in: accounts, repositories and issues from a JSON seed. Everything
// is checked before anything is added, so a seed with a mistake changes nothing.
import { randomUUID } from 'node:crypto';
import { badRequest } from './http.mjs';
import { sha256Hex } from './tokens.mjs';
import { FULL_NAME, isPlainObject, lower, onlyFields } from './validation.mjs';

const seedError = (message) => badRequest('invalid_seed', message);

// Adds the seed to `state` (a ServiceState); answers what was added.
export function applySeed(state, seed) {
  const plan = checkSeed(state, seed);
  for (const [key, repo] of plan.newRepos) state.repositories.set(key, repo);
  const created = plan.newAccounts.map((account) => addAccount(state, account));
  state.issues.push(...plan.newIssues);
  if (seed.signInAs) state.signInAs = seed.signInAs;
  return {
    accounts: created,
    repositories: [...plan.newRepos.values()].map((r) => r.fullName),
    issues: plan.newIssues.map((i) => i.issueId),
  };
}

function checkSeed(state, seed) {
  if (!isPlainObject(seed)) throw seedError('The seed must be a JSON object.');
  onlyFields(seed, ['accounts', 'repositories', 'issues', 'signInAs'], 'The seed');
  const accounts = seed.accounts ?? [];
  const repositories = seed.repositories ?? [];
  const issues = seed.issues ?? [];
  for (const [name, list] of [['accounts', accounts], ['repositories', repositories], ['issues', issues]]) {
    if (!Array.isArray(list)) throw seedError(`seed.${name} must be an array.`);
  }

  const repos = new SeededRepos(state);
  repositories.forEach((repo, i) => repos.addListed(repo, `seed.repositories[${i}]`));
  const logins = new Set([...state.accounts.values()].map((a) => lower(a.login)));
  const newAccounts = accounts.map((account, i) => checkAccount(state, account, `seed.accounts[${i}]`, logins, repos));
  const issueIds = new Set(state.issues.map((issue) => lower(issue.issueId)));
  const baseTime = state.now();
  const newIssues = issues.map((issue, i) => checkIssue(issue, `seed.issues[${i}]`, baseTime + i, issueIds, repos));

  if (seed.signInAs !== undefined && seed.signInAs !== null) {
    if (typeof seed.signInAs !== 'string' || !logins.has(lower(seed.signInAs))) {
      throw seedError('seed.signInAs must name a seeded account login.');
    }
  }
  return { newRepos: repos.added, newAccounts, newIssues };
}

// The repositories a seed adds: listed ones, and those its accounts and issues name.
class SeededRepos {
  constructor(state) {
    this.state = state;
    this.added = new Map(); // lower-case full name -> repository
  }

  known(fullName) {
    return this.state.repositories.has(lower(fullName)) || this.added.has(lower(fullName));
  }

  fullNameOf(fullName) {
    return (this.state.repositories.get(lower(fullName)) ?? this.added.get(lower(fullName))).fullName;
  }

  addListed(repo, where) {
    if (!isPlainObject(repo)) throw seedError(`${where} must be an object.`);
    onlyFields(repo, ['fullName', 'defaultBranch'], where);
    if (typeof repo.fullName !== 'string' || !FULL_NAME.test(repo.fullName)) {
      throw seedError(`${where}.fullName must be a repository full name like "owner/name".`);
    }
    if (this.known(repo.fullName)) throw seedError(`${where}: ${repo.fullName} is already known.`);
    const defaultBranch = repo.defaultBranch ?? 'main';
    if (typeof defaultBranch !== 'string' || defaultBranch === '') {
      throw seedError(`${where}.defaultBranch must be a non-empty string.`);
    }
    this.added.set(lower(repo.fullName), { fullName: repo.fullName, defaultBranch });
  }

  addImplied(fullName, where) {
    if (typeof fullName !== 'string' || !FULL_NAME.test(fullName)) {
      throw seedError(`${where} must be a repository full name like "owner/name".`);
    }
    if (!this.known(fullName)) this.added.set(lower(fullName), { fullName, defaultBranch: 'main' });
  }
}

function checkAccount(state, account, where, logins, repos) {
  if (!isPlainObject(account)) throw seedError(`${where} must be an object.`);
  onlyFields(account, ['login', 'email', 'name', 'githubToken', 'reportingKey', 'watchedRepos'], where);
  if (typeof account.login !== 'string' || !/^[A-Za-z0-9-]+$/.test(account.login)) {
    throw seedError(`${where}.login must be a GitHub login (letters, digits, "-").`);
  }
  if (logins.has(lower(account.login))) throw seedError(`${where}: the login ${account.login} is already taken.`);
  logins.add(lower(account.login));
  for (const field of ['email', 'name', 'githubToken']) {
    if (account[field] !== undefined && account[field] !== null && typeof account[field] !== 'string') {
      throw seedError(`${where}.${field} must be a string or null.`);
    }
  }
  if (account.reportingKey !== undefined) {
    if (typeof account.reportingKey !== 'string' || !account.reportingKey.startsWith(state.keyPrefix)) {
      throw seedError(`${where}.reportingKey must be a string starting with "${state.keyPrefix}".`);
    }
    if (state.keyIndex.has(sha256Hex(account.reportingKey))) {
      throw seedError(`${where}.reportingKey is already in use.`);
    }
  }
  const watched = account.watchedRepos ?? [];
  if (!Array.isArray(watched)) throw seedError(`${where}.watchedRepos must be an array.`);
  watched.forEach((fullName, j) => repos.addImplied(fullName, `${where}.watchedRepos[${j}]`));
  return account;
}

// `defaultTime` is the creation time of an issue that names none.
function checkIssue(issue, where, defaultTime, issueIds, repos) {
  if (!isPlainObject(issue)) throw seedError(`${where} must be an object.`);
  onlyFields(issue, ['repo', 'number', 'title', 'body', 'url', 'createdAt', 'state'], where);
  repos.addImplied(issue.repo, `${where}.repo`);
  if (!Number.isSafeInteger(issue.number) || issue.number < 1) {
    throw seedError(`${where}.number must be a positive integer.`);
  }
  if (typeof issue.title !== 'string') throw seedError(`${where}.title must be a string.`);
  if (issue.body !== undefined && issue.body !== null && typeof issue.body !== 'string') {
    throw seedError(`${where}.body must be a string or null.`);
  }
  if (issue.url !== undefined && typeof issue.url !== 'string') throw seedError(`${where}.url must be a string.`);
  let createdAt = new Date(defaultTime).toISOString();
  if (issue.createdAt !== undefined) {
    const parsed = typeof issue.createdAt === 'string' ? Date.parse(issue.createdAt) : Number.NaN;
    if (Number.isNaN(parsed)) throw seedError(`${where}.createdAt must be a date-time text.`);
    createdAt = new Date(parsed).toISOString();
  }
  const state = issue.state ?? 'ready';
  if (!['ready', 'open'].includes(state)) throw seedError(`${where}.state must be "ready" or "open".`);
  const repo = repos.fullNameOf(issue.repo);
  const issueId = `${repo}#${issue.number}`;
  if (issueIds.has(lower(issueId))) throw seedError(`${where}: ${issueId} is already known.`);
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
}

function addAccount(state, account) {
  const record = {
    id: randomUUID(),
    login: account.login,
    email: account.email ?? `${lower(account.login)}@users.noreply.github.com`,
    name: account.name ?? account.login,
    githubId: 1000 + state.accounts.size + 1,
    createdAt: state.nowIso(),
    githubToken: account.githubToken ?? null,
    providerToken: null,
    watchedRepos: (account.watchedRepos ?? []).map((fullName) => state.repositories.get(lower(fullName)).fullName),
    key: null,
    revokedKeys: [],
  };
  state.accounts.set(record.id, record);
  if (account.reportingKey !== undefined) state.installKey(record, account.reportingKey);
  return { id: record.id, login: record.login };
}
