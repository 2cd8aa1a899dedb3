// One whole night of `zun-velto-cli run-session` against the stand-in service with
// faults: a temporary home, a local origin with its checkout, a queue of ready issues,
// the quick fake `claude` first on PATH (it records the issue of every run), and the
// session's service pauses shortened to RETRY_MS.
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

import { startDevService } from '../../tools/dev-service/server.mjs';
import {
  KEY,
  LOGIN,
  REPO,
  control,
  gitIn,
  installQuickAgent,
  issueBranches,
  makeRepository,
  makeSessionRoot,
  queueSeed,
  sessionEnv,
} from '../lib/session-world.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const cli = resolve(process.env.ZUN_VELTO_CLI ?? join(repoRoot, 'build', 'zun-velto-cli'));
export const RETRY_MS = 100;
// A session that has not ended by then is stuck: it is ended so the suite goes on.
const STUCK_AFTER_MS = 150_000;

export const issueId = (number) => `${REPO}#${number}`;

// Runs one session over `issues` ready issues. `input`: members added to the start
// input; `env`: variables added to the session's environment; `faults`: injected
// before the session starts; `during({ service, session, signal })`: runs beside the
// session (to add faults at a moment it waits for); `signal` aborts when the session
// has ended. Answers what the tests look at.
// The journal of `sessionId` in `folder` (file names are shortened ids, so each is read).
function readJournal(folder, sessionId) {
  if (!existsSync(folder)) return null;
  for (const name of readdirSync(folder).filter((n) => n.endsWith('.json'))) {
    const record = JSON.parse(readFileSync(join(folder, name), 'utf8'));
    if (record.sessionId === sessionId) return record;
  }
  return null;
}

export async function runNight({ issues = 6, input = {}, env = {}, faults = [], during } = {}) {
  if (!existsSync(cli)) throw new Error(`${cli} is missing: build it (scripts/build) or set ZUN_VELTO_CLI`);
  const world = makeSessionRoot('zun-unsteady-');
  const record = join(world.root, 'agent-runs.txt');
  installQuickAgent(world.bin, { record });
  const childEnv = { ...sessionEnv(world), ZUN_VELTO_SERVICE_RETRY_MS: String(RETRY_MS), ...env };
  const git = gitIn(childEnv);
  const service = await startDevService({ port: 0, seed: queueSeed(issues) });
  try {
    const { origin, checkout } = await makeRepository(git, join(world.root, 'repo'), (seed) =>
      writeFileSync(join(seed, 'README.md'), '# tool\n'),
    );
    const session = await control(service, '/sessions', { login: LOGIN, agent: 'claude' });
    for (const fault of faults) service.faults.add(fault);
    const start = { sessionId: session.id, agent: 'claude', apiUrl: service.url, apiKey: KEY, workspaces: { [REPO]: checkout }, ...input };

    // The start input goes in on standard input, keeping the key off the command line.
    const child = spawn(cli, ['run-session', '-'], { cwd: world.root, env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.end(JSON.stringify(start));
    const snapshots = [];
    let buffered = '';
    let stderr = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let newline;
      while ((newline = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, newline);
        buffered = buffered.slice(newline + 1);
        if (line) snapshots.push(JSON.parse(line));
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const stuck = setTimeout(() => child.kill('SIGKILL'), STUCK_AFTER_MS);
    const ended = new AbortController();
    const beside = during?.({ service, session, signal: ended.signal }).catch((error) => {
      if (!ended.signal.aborted) throw error;
    });
    const code = await new Promise((resolveExit, rejectExit) => {
      child.on('error', rejectExit);
      child.on('close', (exitCode, signal) => resolveExit(exitCode ?? signal));
    });
    clearTimeout(stuck);
    ended.abort();
    await beside;

    return {
      code,
      last: snapshots.at(-1) ?? null,
      stderr,
      session,
      state: service.state.snapshot(),
      requests: service.log.entries,
      log: service.log, // filter({ method, path }) still works once the service closed
      faults: service.faults.list.map((fault) => service.faults.describe(fault)),
      branches: await issueBranches(git, origin),
      agentRuns: existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : [],
      // The session's journal: what it kept for a later delivery, among the rest.
      journal: readJournal(join(world.dataFolder, 'history'), session.id),
    };
  } finally {
    await service.close();
    rmSync(world.root, { recursive: true, force: true });
  }
}

// What the session printed and sent, for a failure message.
export function story(night) {
  const requests = night.requests.map((r) => `${r.method} ${r.path} -> ${r.outcome === 'answered' ? r.status : r.outcome}`);
  return `exit ${night.code}; phase ${night.last?.phase}: ${night.last?.message}\nstderr: ${night.stderr.trim()}\nrequests:\n  ${requests.join('\n  ')}`;
}

// The night ended "done" with every issue worked exactly once: one agent run, one
// claim, one run at the service (finished "done"), one draft pull request and one
// pushed branch per issue, and the session "done" at the service.
export function assertWholeNight(night, issues) {
  const ids = Array.from({ length: issues }, (_, i) => issueId(i + 1));
  const why = story(night);
  assert.equal(night.code, 0, why);
  assert.equal(night.last.phase, 'done', why);
  assert.equal(night.last.completedCount, issues, why);
  assert.deepEqual([...night.agentRuns].sort(), [...ids].sort(), `each issue's agent runs once\n${why}`);

  const { sessions, runs, pullRequests, issues: records } = night.state;
  const session = sessions.find((s) => s.id === night.session.id);
  assert.equal(session.status, 'done', why);
  assert.equal(session.completed_count, issues, why);
  assert.deepEqual(session.claimed_issues, ids, `each issue is claimed once\n${why}`);
  assert.deepEqual(runs.map((r) => r.issue_id).sort(), [...ids].sort(), `one run per issue\n${why}`);
  assert.deepEqual(runs.map((r) => r.status), ids.map(() => 'done'), why);
  assert.deepEqual(pullRequests.map((p) => issueId(p.issue_number)).sort(), [...ids].sort(), `one draft pull request per issue\n${why}`);
  assert.ok(records.every((r) => r.state === 'pull_request'), why);
  assert.equal(night.branches.length, issues, why);
}
