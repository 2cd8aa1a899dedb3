#!/usr/bin/env node
// Times the hook handler end to end, as Claude Code starts it (one process per event),
// and prints each median as a ratio to a bare `node -e 0` measured in the same run.
//
//   node bench/hook-bench.mjs [runs]       (default 21 runs per case)
//
// Cases: no reporting key; SessionStart with branch resolution and run creation
// against a local service; UserPromptSubmit on an unreported session whose branch
// has not changed (the steady state: one `git` call, no request). A lone
// `git rev-parse --abbrev-ref HEAD` is timed too, for the "Node plus one git call"
// budget, and an empty ES module, the floor for any .mjs handler.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const HOOK = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'artifacts', 'zun-hook.mjs');
const RUNS = Number.parseInt(process.argv[2] ?? '21', 10);

function run(command, args, { env, input = '' } = {}) {
  return new Promise((resolveRun, rejectRun) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { env, stdio: ['pipe', 'ignore', 'ignore'] });
    child.on('error', rejectRun);
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) rejectRun(new Error(`${command} exited with ${code}`));
      else resolveRun(ms);
    });
    child.stdin.on('error', () => {}); // a program that reads nothing may close it first
    child.stdin.end(input);
  });
}

// Cases run interleaved, one of each per round, so that a change in the machine's
// load during the run touches every case alike.
async function medians(cases) {
  for (const { start } of cases) await start(-1); // warm the file cache
  const times = cases.map(() => []);
  for (let round = 0; round < RUNS; round += 1) {
    for (const [index, { start }] of cases.entries()) times[index].push(await start(round));
  }
  return cases.map(({ label }, index) => {
    const sorted = times[index].sort((a, b) => a - b);
    return { label, ms: sorted[Math.floor(sorted.length / 2)] };
  });
}

const root = mkdtempSync(join(tmpdir(), 'zun-hook-bench-'));
const gitEnv = { ...process.env, GIT_AUTHOR_NAME: 'b', GIT_AUTHOR_EMAIL: 'b@example.invalid', GIT_COMMITTER_NAME: 'b', GIT_COMMITTER_EMAIL: 'b@example.invalid' };
const repo = join(root, 'work');
mkdirSync(repo);
execFileSync('git', ['init', '-q', '-b', 'main', repo], { env: gitEnv });
execFileSync('git', ['-C', repo, 'commit', '-q', '--allow-empty', '-m', 'start'], { env: gitEnv });
execFileSync('git', ['-C', repo, 'remote', 'add', 'origin', 'git@example.com:acme/tool.git'], { env: gitEnv });
const issueRepo = join(root, 'issue-work');
execFileSync('git', ['clone', '-q', repo, issueRepo], { env: gitEnv });
execFileSync('git', ['-C', issueRepo, 'remote', 'set-url', 'origin', 'git@example.com:acme/tool.git'], { env: gitEnv });
execFileSync('git', ['-C', issueRepo, 'checkout', '-q', '-b', 'feat/35-foo'], { env: gitEnv });

const home = join(root, 'home');
const tmp = join(root, 'tmp');
mkdirSync(home);
mkdirSync(join(tmp, 'zun-velto-runs'), { recursive: true });

let created = 0;
const server = createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(req.method === 'POST' ? 201 : 200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(req.method === 'POST' ? { id: `run-${++created}` } : {}));
  });
});
await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
const api = `http://127.0.0.1:${server.address().port}/v1`;

const base = { PATH: process.env.PATH, HOME: home, TMPDIR: tmp };
const withKey = { ...base, ZUN_KEY: 'zk_bench', ZUN_API: api };
const event = (name, sessionId, cwd) => JSON.stringify({ hook_event_name: name, session_id: sessionId, cwd });

writeFileSync(join(tmp, 'zun-velto-runs', 'steady.json'), JSON.stringify({ unreported: true, branch: 'main' }));

const emptyModule = join(root, 'empty.mjs');
writeFileSync(emptyModule, '');

let results;
try {
  results = await medians([
    { label: 'node -e 0', start: () => run(process.execPath, ['-e', '0'], { env: base }) },
    { label: 'git rev-parse --abbrev-ref HEAD', start: () => run('git', ['-C', repo, 'rev-parse', '--abbrev-ref', 'HEAD'], { env: base }) },
    { label: 'node empty.mjs (ES module start-up)', start: () => run(process.execPath, [emptyModule], { env: base }) },
    {
      label: 'no key (SessionStart)',
      start: () => run(process.execPath, [HOOK], { env: base, input: event('SessionStart', 'nokey', issueRepo) }),
    },
    {
      label: 'SessionStart, branch resolution + run creation',
      start: (round) => run(process.execPath, [HOOK], { env: withKey, input: event('SessionStart', `start-${round}`, issueRepo) }),
    },
    {
      label: 'UserPromptSubmit, unreported steady state',
      start: () => run(process.execPath, [HOOK], { env: withKey, input: event('UserPromptSubmit', 'steady', repo) }),
    },
  ]);
} finally {
  server.close();
  rmSync(root, { recursive: true, force: true });
}

const bare = results[0].ms;
const gitCall = results[1].ms;
console.log(`hook handler benchmark: median of ${RUNS} runs per case`);
for (const { label, ms } of results) {
  console.log(`${label.padEnd(50)} ${ms.toFixed(1).padStart(8)} ms   ${(ms / bare).toFixed(2)}x node -e 0`);
}
console.log(`budget for the steady state (node -e 0 + one git call): ${(bare + gitCall).toFixed(1)} ms = ${((bare + gitCall) / bare).toFixed(2)}x node -e 0`);
