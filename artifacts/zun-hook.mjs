#!/usr/bin/env node
// zun.velto lifecycle hook handler for Claude Code.
//
// Claude Code runs this file for SessionStart, UserPromptSubmit, Notification and
// SessionEnd, with the event as one JSON object on standard input. The session is
// reported to the zun.velto service as a run attributed to the GitHub issue that the
// environment or the Git context points at. Reporting is best-effort: every
// invocation exits with status 0, standard output carries at most one hook-protocol
// line, and diagnostics go to standard error prefixed "zun-hook: ".
//
// Importing the module only reads the configuration; the issue-resolution functions
// are exported so that an installer can show what a folder would be attributed to.
//
// Runs on Node 20 and later, with no dependencies beyond Node's own modules.
//
// Claude Code starts one process per event, so start-up is most of the cost: modules
// that only some paths need (child processes, HTTP, random ids) are loaded when first
// used, and nothing keeps the event loop alive once an event is handled.

// Node's own modules come through process.getBuiltinModule (Node 20.16 and later),
// which loads nothing else: an ES import of node:fs would build its module facade,
// and with it the whole stream stack, on every start. Older versions get a require
// function from node:module.
const require =
  typeof process.getBuiltinModule === 'function'
    ? (id) => process.getBuiltinModule(id)
    : (await import('node:module')).createRequire(import.meta.url);
const {
  closeSync,
  constants: fsConstants,
  fchmodSync,
  fstatSync,
  lstatSync,
  mkdirSync,
  openSync,
  readFileSync,
  readSync,
  realpathSync,
  renameSync,
  unlinkSync,
  writeFileSync,
  writeSync,
} = require('node:fs');
const { join } = require('node:path');
const { fileURLToPath } = require('node:url');

// The service's API base when neither ZUN_API nor the configuration file names one.
export const DEFAULT_API_BASE = 'https://api.zun-velto.example/v1';

export const ISSUE_FIX_HINT =
  'Name the branch for the issue (e.g. feat/123-thing), or set ZUN_ISSUE=owner/repo#123.';

const DEFAULT_AGENT = 'claude-code';
const GIT_LIMIT_MS = 3000;
const GH_LIMIT_MS = 5000;
const REQUEST_LIMIT_MS = 5000;
// The whole event, from the start of the process, stays under the hook entries'
// "timeout": 10 (seconds); every step gets at most the time that is left of it.
export const EVENT_LIMIT_MS = 9000;
// A request that comes before the event's last one leaves it this much of the time
// that is left, or half of it when less than twice this is left.
const LAST_REQUEST_SHARE_MS = 3000;
const STATE_FOLDER_NAME = 'zun-velto-runs';
const WAITING_TEXT = 'Claude is waiting for your input.';
const WORKING_TEXT = 'Working\u2026';

const REMOTE_PATTERN = /[:/]([^/:]+)\/([^/]+?)(?:\.git)?\/?$/;
const BRANCH_PATTERNS = [/#(\d+)/, /(?:issue|gh)[-_]?(\d+)/i, /(?:^|\/)(\d+)[-_]/];
const QUALIFIED_ISSUE = /^[^/]+\/[^#]+#\d+$/;
const TRAILING_NUMBER = /#?(\d+)$/;

// ---------------------------------------------------------------------------
// Configuration

// An environment variable that is set but empty counts as unset.
function envValue(env, name) {
  const value = env[name];
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function fileValue(file, name) {
  const value = file[name];
  return typeof value === 'string' && value !== '' ? value : undefined;
}

// The first candidate that reads and parses as JSON is the configuration file; a
// missing or broken candidate is skipped, and a non-object contributes nothing.
function readConfigFile(env, home) {
  const candidates = [];
  const explicit = envValue(env, 'ZUN_CONFIG');
  if (explicit) candidates.push(explicit);
  candidates.push(
    join(home, '.config', 'zun.velto', 'config.json'),
    join(home, '.config', 'zun-velto', 'config.json'),
    join(home, '.zun-velto.json'),
  );
  for (const path of candidates) {
    let parsed;
    try {
      parsed = JSON.parse(readFileSync(path, 'utf8'));
    } catch {
      continue;
    }
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  }
  return {};
}

// The home folder as os.homedir() gives it: on POSIX systems that is HOME whenever
// it is set, which spares loading node:os on every start.
function homeFolder() {
  const home = process.platform === 'win32' ? undefined : process.env.HOME;
  return home ?? require('node:os').homedir();
}

export function loadConfig(env = process.env, home = homeFolder()) {
  const file = readConfigFile(env, home);
  const api = envValue(env, 'ZUN_API') ?? fileValue(file, 'api') ?? DEFAULT_API_BASE;
  return Object.freeze({
    key: envValue(env, 'ZUN_KEY') ?? fileValue(file, 'key') ?? '',
    api: api.replace(/\/+$/, ''),
    agent: envValue(env, 'ZUN_AGENT') ?? fileValue(file, 'agent') ?? DEFAULT_AGENT,
  });
}

export const config = loadConfig();

// ---------------------------------------------------------------------------
// The event's deadline

let eventDeadline = Infinity;

// `startedAt` on performance.now()'s clock; 0 is the start of this process.
function startEvent(startedAt) {
  eventDeadline = startedAt + EVENT_LIMIT_MS;
}

// A step's own limit, cut to what is left of the event less `keepMs` kept for a later
// step (0: nothing is left).
function timeLeft(limitMs, keepMs = 0) {
  return Math.max(0, Math.min(limitMs, Math.floor(eventDeadline - performance.now() - keepMs)));
}

// What a request keeps for the event's last one, which comes after it.
function lastRequestShare() {
  return Math.max(0, Math.min(LAST_REQUEST_SHARE_MS, Math.floor((eventDeadline - performance.now()) / 2)));
}

// ---------------------------------------------------------------------------
// Child processes

// Runs a program with standard input closed and standard error discarded. Resolves
// to its standard output, or null on any failure, non-zero exit or time-out.
function capture(command, args, options, limitMs) {
  if (limitMs <= 0) return Promise.resolve(null);
  const { spawn } = require('node:child_process');
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      resolve(null);
      return;
    }
    const chunks = [];
    let settled = false;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => {
      try {
        child.kill('SIGKILL');
      } catch {
        // already gone
      }
      settle(null);
    }, limitMs);
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.on('error', () => settle(null));
    child.on('close', (code) => settle(code === 0 ? Buffer.concat(chunks).toString('utf8') : null));
  });
}

function git(folder, ...args) {
  return capture('git', ['-C', folder, ...args], {}, timeLeft(GIT_LIMIT_MS));
}

// The same for a git call on its own, run synchronously: it spares the pipe streams
// and event-loop turns of an asynchronous child, which is most of a one-call event's
// cost beyond git itself. A git command starts no processes that would hold its
// output open past the time limit.
function gitNow(folder, ...args) {
  const limitMs = timeLeft(GIT_LIMIT_MS);
  if (limitMs <= 0) return null;
  const { spawnSync } = require('node:child_process');
  const result = spawnSync('git', ['-C', folder, ...args], {
    stdio: ['ignore', 'pipe', 'ignore'],
    timeout: limitMs,
    killSignal: 'SIGKILL',
  });
  return result.error || result.status !== 0 ? null : result.stdout.toString('utf8');
}

// ---------------------------------------------------------------------------
// Issue resolution

export function repoFromRemote(url) {
  if (typeof url !== 'string') return null;
  const match = REMOTE_PATTERN.exec(url.trim());
  return match ? `${match[1]}/${match[2]}` : null;
}

// The issue number a branch name points at. ZUN_ISSUE_BRANCH_REGEX, when set, is the
// only pattern; an invalid one throws.
export function issueNumberFromBranch(branch) {
  if (!branch || branch === 'HEAD') return null;
  const custom = envValue(process.env, 'ZUN_ISSUE_BRANCH_REGEX');
  const patterns = custom ? [new RegExp(custom)] : BRANCH_PATTERNS;
  for (const pattern of patterns) {
    const match = pattern.exec(branch);
    if (match && match[1]) return match[1];
  }
  return null;
}

// One git call answers both questions: "true" or "false" for the work-tree test,
// then the branch. Inside a bare repository or a .git folder HEAD still names a
// branch, but there is no work tree to attribute.
function parseBranchAnswer(out) {
  if (out === null) return null;
  const [inside = '', branch = ''] = out.split('\n').map((line) => line.trim());
  if (inside !== 'true' || branch === '' || branch === 'HEAD') return null;
  return branch;
}

export async function currentBranch(folder) {
  return parseBranchAnswer(gitNow(folder, 'rev-parse', '--is-inside-work-tree', '--abbrev-ref', 'HEAD'));
}

async function issueFromPullRequest(folder) {
  const out = await capture('gh', ['pr', 'view', '--json', 'closingIssuesReferences'], { cwd: folder }, timeLeft(GH_LIMIT_MS));
  if (out === null) return null;
  let parsed;
  try {
    parsed = JSON.parse(out);
  } catch {
    return null;
  }
  const first = Array.isArray(parsed?.closingIssuesReferences) ? parsed.closingIssuesReferences[0] : undefined;
  const number = first?.number;
  const name = first?.repository?.name;
  const login = first?.repository?.owner?.login;
  if (number === undefined || number === null || number === '' || !name || !login) return null;
  return `${login}/${name}#${number}`;
}

export async function inspectIssue(folder) {
  const [head, remote] = await Promise.all([
    git(folder, 'rev-parse', '--is-inside-work-tree', '--abbrev-ref', 'HEAD'),
    git(folder, 'remote', 'get-url', 'origin'),
  ]);
  // The combined call fails where HEAD cannot be read (no repository, or one without
  // a commit yet); the work-tree test alone then tells the two apart.
  const inside = head !== null ? head.split('\n')[0] : await git(folder, 'rev-parse', '--is-inside-work-tree');
  const inRepo = inside !== null && inside.trim() === 'true';
  const repo = inRepo ? repoFromRemote(remote) : null;
  const branch = inRepo ? parseBranchAnswer(head) : null;
  const record = { issue: null, source: null, repo, branch, inRepo };

  const fromEnv = (process.env.ZUN_ISSUE ?? '').trim();
  if (fromEnv !== '') {
    let issue = fromEnv;
    if (!QUALIFIED_ISSUE.test(fromEnv)) {
      const match = TRAILING_NUMBER.exec(fromEnv);
      if (match && repo) issue = `${repo}#${match[1]}`;
    }
    return { ...record, issue, source: 'env' };
  }

  const number = issueNumberFromBranch(branch);
  if (number !== null && repo) return { ...record, issue: `${repo}#${number}`, source: 'branch' };

  if (inRepo) {
    const issue = await issueFromPullRequest(folder);
    if (issue) return { ...record, issue, source: 'pr' };
  }
  return record;
}

export async function resolveIssue(folder) {
  return (await inspectIssue(folder)).issue;
}

export function unresolvedIssueHint({ inRepo, repo, branch } = {}) {
  if (!inRepo) return 'this directory is not a git repository';
  if (!repo) return 'this repository has no GitHub `origin` remote';
  if (!branch) return 'HEAD is detached, so there is no branch name to read an issue from';
  return `nothing on branch \`${branch}\` points at an issue`;
}

// ---------------------------------------------------------------------------
// Diagnostics and output

const pendingWrites = [];
const streamed = new Set();

// Written straight to the descriptor, which spares setting up a stream for it. Should
// the descriptor be non-blocking and full, the rest of this text and every later one
// go through the stream, in order.
function write(fd, text) {
  const bytes = Buffer.from(text);
  let offset = 0;
  if (!streamed.has(fd)) {
    try {
      while (offset < bytes.length) offset += writeSync(fd, bytes, offset);
      return;
    } catch (error) {
      if (error.code !== 'EAGAIN') return; // no reader left: nothing to write to
      streamed.add(fd);
    }
  }
  const stream = fd === 1 ? process.stdout : process.stderr;
  pendingWrites.push(
    new Promise((resolve) => {
      try {
        stream.write(bytes.subarray(offset), () => resolve());
      } catch {
        resolve();
      }
    }),
  );
}

// The key never appears in a diagnostic, even when a library quotes a header value.
function redact(text) {
  return config.key ? String(text).split(config.key).join('<key>') : String(text);
}

// One line per diagnostic, whatever the text holds.
function log(text) {
  write(2, `zun-hook: ${redact(text).replace(/[\r\n]+/g, ' ')}\n`);
}

function showUser(message) {
  write(1, `${JSON.stringify({ systemMessage: message, suppressOutput: true })}\n`);
}

function describe(error) {
  if (error instanceof Error) {
    // A connection tried on several addresses fails with an AggregateError whose own
    // message is empty.
    const message =
      error.message || (Array.isArray(error.errors) ? error.errors.map(describe).join('; ') : '') || error.code || error.name;
    const cause = error.cause instanceof Error ? error.cause.message : error.cause;
    return cause ? `${message}: ${cause}` : message;
  }
  return String(error);
}

// ---------------------------------------------------------------------------
// Per-session state

// The temporary folder is shared with every other user: the state folder in it is
// this user's own, named for the user id (where there are user ids), and used only
// while it is a real folder owned by this user with mode 0700.
function stateFolderPath() {
  const name = typeof process.getuid === 'function' ? `${STATE_FOLDER_NAME}-${process.getuid()}` : STATE_FOLDER_NAME;
  return join(require('node:os').tmpdir(), name);
}

// Characters outside A-Z, a-z, 0-9, "_" and "-" become "_", so no session id can
// name a file outside the state folder.
export function stateFilePath(sessionId) {
  const safe = String(sessionId).replace(/[^A-Za-z0-9_-]/gu, '_');
  return join(stateFolderPath(), `${safe}.json`);
}

// Opened without following a symbolic link at its path; made first when `create`.
function openStateFolder(path, create) {
  const flags = fsConstants.O_RDONLY | fsConstants.O_DIRECTORY | fsConstants.O_NOFOLLOW;
  try {
    return openSync(path, flags);
  } catch (error) {
    if (error.code !== 'ENOENT' || !create) throw error;
  }
  try {
    mkdirSync(path, { mode: 0o700 });
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
  }
  return openSync(path, flags);
}

// The state folder's path once it is checked (a looser mode of this user's own folder
// is narrowed to 0700); null when it is missing and not to be made. Throws when it is
// refused.
function checkedStateFolder(create) {
  const path = stateFolderPath();
  if (typeof process.getuid !== 'function') {
    // Windows: the temporary folder is the user's own.
    if (create) mkdirSync(path, { recursive: true });
    return path;
  }
  let fd;
  try {
    fd = openStateFolder(path, create);
  } catch (error) {
    if (error.code === 'ENOENT' && !create) return null;
    if (error.code !== 'ELOOP' && error.code !== 'ENOTDIR') throw error;
    const link = lstatSync(path, { throwIfNoEntry: false })?.isSymbolicLink();
    throw new Error(`the state folder ${path} ${link ? 'is a symbolic link' : 'is not a folder'}`);
  }
  try {
    const stat = fstatSync(fd);
    if (stat.uid !== process.getuid()) throw new Error(`the state folder ${path} belongs to another user`);
    if ((stat.mode & 0o777) !== 0o700) fchmodSync(fd, 0o700);
  } finally {
    closeSync(fd);
  }
  return path;
}

let stateFolderChecked = null;
let stateFolderRefused = false;

// The state folder, checked once per process; null when it is missing and not to be
// made, or refused (reported once: no state is kept then).
function stateFolder(create) {
  if (stateFolderChecked !== null) return stateFolderChecked;
  if (stateFolderRefused) return null;
  try {
    stateFolderChecked = checkedStateFolder(create);
  } catch (error) {
    stateFolderRefused = true;
    log(`could not persist run state (${describe(error)})`);
  }
  return stateFolderChecked;
}

// A state file counts only as a regular file of this user's own, not reached through
// a symbolic link (nor waited on, should it be a pipe).
function readState(sessionId) {
  if (stateFolder(false) === null) return null;
  let fd;
  try {
    const flags = fsConstants.O_RDONLY | (fsConstants.O_NOFOLLOW ?? 0) | (fsConstants.O_NONBLOCK ?? 0);
    fd = openSync(stateFilePath(sessionId), flags);
    const stat = fstatSync(fd);
    if (!stat.isFile() || (typeof process.getuid === 'function' && stat.uid !== process.getuid())) return null;
    const state = JSON.parse(readFileSync(fd, 'utf8'));
    return state !== null && typeof state === 'object' && !Array.isArray(state) ? state : null;
  } catch {
    return null;
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

// Written (mode 0600) beside the target and renamed over it, so that a concurrent
// event of the same session reads either the old state or the new one.
function writeState(sessionId, state) {
  const path = stateFilePath(sessionId);
  const temporary = `${path}.${process.pid}.${Math.random().toString(36).slice(2)}.tmp`;
  try {
    if (stateFolder(true) === null) return;
    writeFileSync(temporary, JSON.stringify(state), { flag: 'wx', mode: 0o600 });
    renameSync(temporary, path);
  } catch (error) {
    try {
      unlinkSync(temporary);
    } catch {
      // nothing to tidy
    }
    log(`could not persist run state (${describe(error)})`);
  }
}

function deleteState(sessionId) {
  if (stateFolder(false) === null) return;
  try {
    unlinkSync(stateFilePath(sessionId));
  } catch {
    // missing or not removable: nothing to do
  }
}

// ---------------------------------------------------------------------------
// Service calls

const TRANSPORTS = { 'http:': 'node:http', 'https:': 'node:https' };

// The API base and the request function of the HTTP module for its scheme.
function loadTransport() {
  const base = new URL(config.api);
  const name = TRANSPORTS[base.protocol];
  if (!name) throw new Error(`unsupported URL scheme ${base.protocol}`);
  return { base, request: require(name).request };
}

// One request on a connection of its own, closed afterwards. Resolves to the status
// and, for a status in 200-299, the whole answer as text; the time limit covers
// connecting, sending and reading the whole answer, and leaves `keepMs` of the event.
function exchange(request, options, payload, keepMs) {
  const limitMs = timeLeft(REQUEST_LIMIT_MS, keepMs);
  if (limitMs <= 0) return Promise.reject(new Error(`no time left of the event's ${EVENT_LIMIT_MS} ms`));
  return new Promise((resolve, reject) => {
    let req;
    let settled = false;
    const finish = (error, answer) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) {
        req?.destroy();
        reject(error);
      } else {
        resolve(answer);
      }
    };
    const timer = setTimeout(() => finish(new Error(`no answer within ${limitMs} ms`)), limitMs);
    try {
      req = request(options);
    } catch (error) {
      finish(error);
      return;
    }
    req.on('error', finish);
    req.on('response', (res) => {
      const status = res.statusCode;
      const cutShort = () => finish(new Error('the connection closed before the whole answer arrived'));
      res.on('error', cutShort);
      if (status < 200 || status > 299) {
        finish(null, { status });
        res.destroy();
        return;
      }
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => finish(null, { status, text: Buffer.concat(chunks).toString('utf8').replace(/^\uFEFF/, '') }));
      res.on('close', cutShort);
    });
    req.end(payload);
  });
}

// `path` is appended to the API base's path as it is, without the dot-segment
// resolution that a URL parser would apply. `keepMs`: what the request leaves of the
// event for a later one.
async function callService(method, path, body, keepMs = 0) {
  const payload = JSON.stringify(body);
  const headers = {
    Authorization: `Bearer ${config.key}`,
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(payload),
  };
  let answer;
  try {
    if (method === 'POST') headers['Idempotency-Key'] = require('node:crypto').randomUUID();
    const { base, request } = loadTransport();
    answer = await exchange(
      request,
      {
        protocol: base.protocol,
        hostname: base.hostname.replace(/^\[(.*)\]$/, '$1'),
        port: base.port,
        path: base.pathname.replace(/\/+$/, '') + path,
        method,
        headers,
        agent: false,
      },
      payload,
      keepMs,
    );
  } catch (error) {
    throw new Error(`${method} ${path} -> ${describe(error)}`);
  }
  if (answer.status < 200 || answer.status > 299) throw new Error(`${method} ${path} -> ${answer.status}`);
  try {
    return JSON.parse(answer.text);
  } catch (error) {
    throw new Error(`${method} ${path} -> answer is not JSON (${error.message})`);
  }
}

// A run id as one path segment. Percent-encoding leaves "." and ".." as they are,
// and a server would read those as dot segments; their dots are escaped too.
function runPath(runId) {
  const segment = encodeURIComponent(String(runId));
  return `/runs/${/^\.{1,2}$/.test(segment) ? segment.replaceAll('.', '%2E') : segment}`;
}

// Opens a run for the session. Resolves to { runId, issue }, to { notice } when no
// issue resolves, or to {} when the service refused or could not be reached.
async function openRun(sessionId, folder) {
  const resolving = inspectIssue(folder);
  // While git runs, load what the request will need.
  try {
    loadTransport();
    require('node:crypto');
  } catch {
    // reported by the request itself
  }
  const info = await resolving;
  if (!info.issue) {
    writeState(sessionId, { unreported: true, branch: info.branch });
    const hint = unresolvedIssueHint(info);
    log(`not reporting: ${hint}`);
    return { notice: `zun.velto is not reporting this session - ${hint}. ${ISSUE_FIX_HINT}` };
  }
  const title = envValue(process.env, 'ZUN_TITLE') ?? info.issue;
  let runId;
  try {
    const created = await callService('POST', '/runs', {
      issue_id: info.issue,
      title,
      agent: config.agent,
      status: 'running',
    });
    runId = created?.id;
    if ((typeof runId !== 'string' && typeof runId !== 'number') || runId === '') {
      throw new Error('POST /runs -> answer has no run id');
    }
  } catch (error) {
    log(`could not create the run (${describe(error)})`);
    return {};
  }
  writeState(sessionId, { runId, lastStatus: 'running' });
  log(`reporting run ${runId} for ${info.issue}`);
  return { runId, issue: info.issue };
}

async function setStatus(sessionId, state, status, progress, keepMs = 0) {
  const body = progress === undefined ? { status } : { status, progress };
  try {
    await callService('PATCH', runPath(state.runId), body, keepMs);
  } catch (error) {
    log(`could not set status ${status} (${describe(error)})`);
    return state;
  }
  const next = { ...state, lastStatus: status };
  writeState(sessionId, next);
  return next;
}

// ---------------------------------------------------------------------------
// Events

async function onSessionStart(sessionId, folder) {
  if (readState(sessionId)) return;
  const result = await openRun(sessionId, folder);
  if (result.notice) showUser(result.notice);
}

async function onUserPromptSubmit(sessionId, folder) {
  const state = readState(sessionId);
  if (!state) return;
  if (state.unreported === true) {
    // One git call per prompt while the branch stays the same.
    const branch = await currentBranch(folder);
    if (branch === (state.branch ?? null)) return;
    const result = await openRun(sessionId, folder);
    if (result.runId !== undefined) showUser(`zun.velto is now reporting this session as ${result.issue}.`);
    else if (result.notice) showUser(result.notice);
    return;
  }
  if (state.runId === undefined || state.runId === null) return;
  await setStatus(sessionId, state, 'running', WORKING_TEXT);
}

async function onNotification(sessionId, input) {
  // Claude Code names the kind of notification `notification_type`; `type` is read
  // when that is missing.
  if ((input.notification_type ?? input.type) !== 'idle_prompt') return;
  const state = readState(sessionId);
  if (!state || state.runId === undefined || state.runId === null) return;
  const message = typeof input.message === 'string' && input.message !== '' ? input.message : WAITING_TEXT;
  await setStatus(sessionId, state, 'needs_input', message);
}

async function onSessionEnd(sessionId, input) {
  let state = readState(sessionId);
  if (!state) return;
  if (state.unreported === true || state.runId === undefined || state.runId === null) {
    deleteState(sessionId);
    return;
  }
  // The service accepts only "running" after "needs_input", and "done" only after
  // that; the step leaves the final update a share of the event's time of its own.
  if (state.lastStatus === 'needs_input')
    state = await setStatus(sessionId, state, 'running', undefined, lastRequestShare());
  const reason = typeof input.reason === 'string' && input.reason !== '' ? input.reason : 'session end';
  const report = `## Session finished\n\n- Agent: ${config.agent}\n- Ended: ${reason}\n`;
  try {
    await callService('PATCH', runPath(state.runId), { status: 'done', report });
  } catch (error) {
    log(`could not report done (${describe(error)})`);
  }
  deleteState(sessionId);
}

// `startedAt`: when the event began, on performance.now()'s clock (the handler run as
// a program counts from the start of its process).
export async function handleEvent(input, startedAt = performance.now()) {
  startEvent(startedAt);
  if (input === null || typeof input !== 'object' || !input.hook_event_name) return;
  if (!config.key) return;
  const sessionId = input.session_id;
  if (sessionId === undefined || sessionId === null || sessionId === '') return;
  const folder = typeof input.cwd === 'string' && input.cwd !== '' ? input.cwd : process.cwd();
  switch (input.hook_event_name) {
    case 'SessionStart':
      return onSessionStart(sessionId, folder);
    case 'UserPromptSubmit':
      return onUserPromptSubmit(sessionId, folder);
    case 'Notification':
      return onNotification(sessionId, input);
    case 'SessionEnd':
      return onSessionEnd(sessionId, input);
    default:
      return undefined;
  }
}

// The whole of a stream as trimmed UTF-8 text; null for a terminal, which is never
// read.
export async function readHookInput(stream) {
  if (stream.isTTY) return null;
  return collect(stream, []);
}

async function collect(stream, chunks) {
  for await (const chunk of stream) chunks.push(typeof chunk === 'string' ? Buffer.from(chunk) : chunk);
  return Buffer.concat(chunks).toString('utf8').trim();
}

// Standard input read with blocking reads, which spares the start-up of a stream.
// A terminal, like any character device, is never read. Should the descriptor be
// non-blocking, the rest is read as a stream.
async function readStandardInput() {
  let stat;
  try {
    stat = fstatSync(0);
  } catch {
    return null;
  }
  if (stat.isCharacterDevice()) return null;
  const chunks = [];
  const buffer = Buffer.allocUnsafe(65536);
  for (;;) {
    let count;
    try {
      count = readSync(0, buffer, 0, buffer.length, null);
    } catch (error) {
      if (error.code === 'EAGAIN') return collect(process.stdin, chunks);
      if (error.code === 'EOF') break;
      throw error;
    }
    if (count === 0) break;
    chunks.push(Buffer.from(buffer.subarray(0, count)));
  }
  return Buffer.concat(chunks).toString('utf8').trim();
}

async function main() {
  try {
    const text = await readStandardInput();
    if (text) {
      let input;
      try {
        input = JSON.parse(text);
      } catch {
        input = null;
      }
      await handleEvent(input, 0);
    }
  } catch (error) {
    log(`unexpected error (${describe(error)})`);
  }
  await Promise.all(pendingWrites);
  process.exit(0);
}

function isEntryPoint() {
  if (typeof import.meta.main === 'boolean') return import.meta.main;
  const script = process.argv[1];
  if (!script) return false;
  const self = fileURLToPath(import.meta.url);
  if (script === self) return true;
  try {
    return realpathSync(script) === realpathSync(self);
  } catch {
    return script === self;
  }
}

if (isEntryPoint()) {
  const fail = (error) => {
    log(`unexpected error (${describe(error)})`);
    Promise.all(pendingWrites).then(() => process.exit(0));
  };
  process.on('uncaughtException', fail);
  process.on('unhandledRejection', fail);
  main();
}
