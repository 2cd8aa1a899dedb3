#!/usr/bin/env node
// Times the hook handler end to end, as Claude Code starts it (one process per event),
// against floors measured in the same run, and prints each median with its ratio to
// its floor.
//
//   node bench/hook-bench.mjs [runs] [--hook FILE]...
//
// runs: runs per case (default 21; medians are printed). --hook: a handler file to
// time instead of artifacts/zun-hook.mjs; give it more than once (for example the
// handler of another commit, saved with `git show REV:artifacts/zun-hook.mjs`) to
// time several side by side in one run.
//
// Handler cases: no reporting key; SessionStart with branch resolution and run
// creation; UserPromptSubmit on an unreported session whose branch has not changed
// (one `git` call, no request); UserPromptSubmit on a reported run (one PATCH).
//
// Floors: an empty ES module (the start-up of any .mjs handler); each `git` command
// the handler runs on these paths, started from this process; one HTTP request over a
// new loopback connection, made with node:http from this already-started process.
// Two reference programs show what a fresh Node process pays to make the branch call
// or one request at all (loading child_process or node:http is not in the floors).
//
// Each case is timed (wall) and, in a separate run under bash's `times`, its CPU time
// is taken (user + system, the process and its children), the steadier figure on a
// shared machine.
//
// Goals (ratio of the handler's median to the sum of the floors named):
//   no key                          <= 1.10 x empty module
//   UserPromptSubmit, unreported    <= 1.05 x (empty module + branch call)
//   UserPromptSubmit, reported run  <= 1.15 x (empty module + branch call + round trip)
//   SessionStart, run creation      <= 1.25 x (empty module + slowest of its git calls + round trip)
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function parseArgs(argv) {
  const options = { runs: 21, hooks: [] };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--hook' && i + 1 < argv.length) options.hooks.push(resolve(argv[(i += 1)]));
    else if (/^\d+$/.test(argv[i]) && Number(argv[i]) > 0) options.runs = Number(argv[i]);
    else {
      console.error(`usage: node bench/hook-bench.mjs [runs] [--hook FILE]...  (not understood: ${argv[i]})`);
      process.exit(2);
    }
  }
  if (options.hooks.length === 0) options.hooks.push(join(ROOT, 'artifacts', 'zun-hook.mjs'));
  return options;
}

const { runs: RUNS, hooks: HOOKS } = parseArgs(process.argv.slice(2));

function elapsedSince(started) {
  return Number(process.hrtime.bigint() - started) / 1e6;
}

// Standard input, output and error are pipes, as Claude Code gives them. Resolves to
// the wall time in ms.
function run(command, args, { env, input = '' } = {}) {
  return new Promise((resolveRun, rejectRun) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdout.resume();
    child.stderr.resume();
    child.on('error', rejectRun);
    child.on('close', (code) => {
      const ms = elapsedSince(started);
      if (code !== 0) rejectRun(new Error(`${command} ${args.join(' ')} exited with ${code}`));
      else resolveRun(ms);
    });
    child.stdin.on('error', () => {}); // a program that reads nothing may close it first
    child.stdin.end(input);
  });
}

// The same program run under bash, whose `times` reports the CPU time (user + system)
// of the program and everything it waited for, to the millisecond. Resolves to that
// CPU time in ms.
function cpuOf(command, args, { env, input = '' } = {}) {
  return new Promise((resolveRun, rejectRun) => {
    const child = spawn('bash', ['-c', '"$@" 3>&-; status=$?; times >&3; exit $status', 'bash', command, ...args], {
      env,
      stdio: ['pipe', 'pipe', 'pipe', 'pipe'],
    });
    const report = [];
    child.stdout.resume();
    child.stderr.resume();
    child.stdio[3].on('data', (chunk) => report.push(chunk));
    child.on('error', rejectRun);
    child.on('close', (code) => {
      const children = Buffer.concat(report).toString().split('\n')[1] ?? '';
      const seconds = [...children.matchAll(/(\d+)m([\d.]+)s/g)].map(([, m, sec]) => Number(m) * 60 + Number(sec));
      if (code !== 0) rejectRun(new Error(`${command} ${args.join(' ')} exited with ${code}`));
      else if (seconds.length !== 2) rejectRun(new Error(`unexpected output of times: ${children}`));
      else resolveRun((seconds[0] + seconds[1]) * 1000);
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// One request over a new connection (no keep-alive), the answer read to its end.
function roundTrip(url) {
  return new Promise((resolveTrip, rejectTrip) => {
    const started = process.hrtime.bigint();
    const body = JSON.stringify({ status: 'running', progress: 'Working\u2026' });
    const req = request(url, {
      method: 'PATCH',
      agent: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    });
    req.on('error', rejectTrip);
    req.on('response', (res) => {
      res.resume();
      res.on('end', () => resolveTrip(elapsedSince(started)));
    });
    req.end(body);
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Cases run interleaved, one of each per round (a timed run and, for programs, a run
// under `times`), so that a change in the machine's load during the run touches every
// case alike. Each round starts one case further on, so that no case always follows
// the same one (a case right after a heavy one measured slower).
// Resolves to the medians by case key: { wall, cpu }.
async function medians(cases) {
  for (const { start } of cases) await start(-1, run); // warm the file cache
  const wall = cases.map(() => []);
  const cpu = cases.map(() => []);
  for (let round = 0; round < RUNS; round += 1) {
    for (let step = 0; step < cases.length; step += 1) {
      const index = (round + step) % cases.length;
      const { start, inProcess } = cases[index];
      wall[index].push(await start(round, run));
      if (!inProcess) cpu[index].push(await start(round, cpuOf));
    }
  }
  return new Map(cases.map(({ key }, index) => [key, { wall: median(wall[index]), cpu: cpu[index].length ? median(cpu[index]) : NaN }]));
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
// The handler's state folder: this user's own, named for the user id.
const stateDir = join(tmp, `zun-velto-runs-${process.getuid()}`);
mkdirSync(home);
mkdirSync(stateDir, { recursive: true, mode: 0o700 });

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

const emptyModule = join(root, 'empty.mjs');
writeFileSync(emptyModule, '');

// Every git command the handler runs on these paths, as it runs them.
const GIT_CALLS = {
  branch: ['rev-parse', '--is-inside-work-tree', '--abbrev-ref', 'HEAD'],
  origin: ['remote', 'get-url', 'origin'],
};
const GIT_CALLS_TEXT = GIT_CALLS.branch.map((arg) => `'${arg}'`).join(', ');

// Reference programs: the least an .mjs can do to make the steady state's git call,
// one PATCH, or SessionStart's two git calls (side by side) and one POST. They show
// what a fresh Node process pays for loading child_process or node:http, which the
// floors above (measured from this already-started process) leave out.
const PRELUDE =
  "const load = process.getBuiltinModule ?? (await import('node:module')).createRequire(import.meta.url);\n" +
  "const send = (method, url) => new Promise((done) => { const req = load('node:http').request(url, { method, agent: false, headers: { 'Content-Type': 'application/json' } }); req.on('response', (res) => { res.resume(); res.on('end', done); }); req.end('{\"status\":\"running\"}'); });\n" +
  "const run = (args) => new Promise((done) => { const out = []; const child = load('node:child_process').spawn('git', args, { stdio: ['ignore', 'pipe', 'ignore'] }); child.stdout.on('data', (c) => out.push(c)); child.on('close', () => done(Buffer.concat(out).toString())); });\n";
const REFERENCES = {
  'ref-steady': {
    label: 'reference: .mjs making the branch call (spawnSync)',
    code: `load('node:child_process').spawnSync('git', ['-C', process.argv[3], ${GIT_CALLS_TEXT}], { stdio: ['ignore', 'pipe', 'ignore'] });\n`,
  },
  'ref-reported': { label: 'reference: .mjs making one PATCH (node:http)', code: "await send('PATCH', process.argv[2]);\n" },
  'ref-start': {
    label: 'reference: .mjs making 2 git calls, then one POST',
    code:
      "const cwd = process.argv[3];\n" +
      `await Promise.all([run(['-C', cwd, ${GIT_CALLS_TEXT}]), run(['-C', cwd, 'remote', 'get-url', 'origin'])]);\n` +
      "load('node:crypto').randomUUID();\nawait send('POST', process.argv[2].replace(/\\/run-0$/, ''));\n",
  },
};
for (const [key, reference] of Object.entries(REFERENCES)) {
  reference.file = join(root, `${key}.mjs`);
  writeFileSync(reference.file, PRELUDE + reference.code);
}

const floorCases = [
  { key: 'node-e', label: 'node -e 0', start: (round, how) => how(process.execPath, ['-e', '0'], { env: base }) },
  { key: 'empty', label: 'node empty.mjs (ES module start-up)', start: (round, how) => how(process.execPath, [emptyModule], { env: base }) },
  ...Object.entries(GIT_CALLS).map(([name, args]) => ({
    key: `git-${name}`,
    label: `git ${args.join(' ')}`,
    start: (round, how) => how('git', ['-C', issueRepo, ...args], { env: base }),
  })),
  { key: 'http', label: 'HTTP round trip, node:http, new connection', inProcess: true, start: () => roundTrip(`${api}/runs/run-0`) },
  ...Object.entries(REFERENCES).map(([key, { label, file }]) => ({
    key,
    label,
    start: (round, how) => how(process.execPath, [file, `${api}/runs/run-0`, key === 'ref-start' ? issueRepo : repo], { env: base }),
  })),
];

let sessions = 0;
const hookCases = HOOKS.flatMap((hook, h) => {
  const steadyId = `steady-${h}`;
  const reportedId = `reported-${h}`;
  writeFileSync(join(stateDir, `${steadyId}.json`), JSON.stringify({ unreported: true, branch: 'main' }));
  writeFileSync(join(stateDir, `${reportedId}.json`), JSON.stringify({ runId: `run-r${h}`, lastStatus: 'running' }));
  const node = (how, env, input) => how(process.execPath, [hook], { env, input });
  return [
    { key: `${h}:nokey`, start: (round, how) => node(how, base, event('SessionStart', 'nokey', issueRepo)) },
    // A new session each time, so that every run creates a run.
    { key: `${h}:start`, start: (round, how) => node(how, withKey, event('SessionStart', `start-${(sessions += 1)}`, issueRepo)) },
    { key: `${h}:steady`, start: (round, how) => node(how, withKey, event('UserPromptSubmit', steadyId, repo)) },
    { key: `${h}:reported`, start: (round, how) => node(how, withKey, event('UserPromptSubmit', reportedId, issueRepo)) },
  ];
});

const loadBefore = loadavg()[0];
let ms;
try {
  ms = await medians([...floorCases, ...hookCases]);
} finally {
  server.close();
  rmSync(root, { recursive: true, force: true });
}
const loadAfter = loadavg()[0];

const num = (value, width = 7) => (Number.isNaN(value) ? '-' : value.toFixed(1)).padStart(width);
console.log(`hook handler benchmark: median of ${RUNS} runs per case, cases interleaved`);
console.log(`node ${process.version}; 1-minute load average ${loadBefore.toFixed(1)} at the start, ${loadAfter.toFixed(1)} at the end`);
console.log('wall: elapsed time; CPU: user + system time of the process and its children\n');
console.log(`${'floors'.padEnd(58)} ${'wall ms'.padStart(7)} ${'CPU ms'.padStart(7)}`);
for (const { key, label } of floorCases) console.log(`  ${label.padEnd(56)} ${num(ms.get(key).wall)} ${num(ms.get(key).cpu)}`);

// A floor by wall time and by CPU time; the round trip has no CPU figure of its own
// (its client and server share this process), so CPU floors leave it out.
const sum = (...keys) => ({
  wall: keys.reduce((total, key) => total + ms.get(key).wall, 0),
  cpu: keys.filter((key) => key !== 'http').reduce((total, key) => total + ms.get(key).cpu, 0),
});
const slowestGit = Object.keys(GIT_CALLS).reduce((slowest, name) => (ms.get(`git-${name}`).wall > ms.get(slowest).wall ? `git-${name}` : slowest), 'git-branch');
const budgets = {
  nokey: { label: 'no key (SessionStart)', floor: sum('empty'), floorLabel: 'empty', goal: 1.1, reference: 'empty' },
  steady: {
    label: 'UserPromptSubmit, unreported steady state',
    floor: sum('empty', 'git-branch'),
    floorLabel: 'empty + branch call',
    goal: 1.05,
    reference: 'ref-steady',
  },
  reported: {
    label: 'UserPromptSubmit, reported run (one PATCH)',
    floor: sum('empty', 'git-branch', 'http'),
    floorLabel: 'empty + branch call + round trip',
    goal: 1.15,
    reference: 'ref-reported',
  },
  start: {
    label: 'SessionStart, branch resolution + run creation',
    floor: sum('empty', slowestGit, 'http'),
    floorLabel: 'empty + slowest git call + round trip',
    goal: 1.25,
    reference: 'ref-start',
  },
};
console.log(`\n${'floor sums'.padEnd(58)} ${'wall ms'.padStart(7)} ${'CPU ms'.padStart(7)}`);
for (const budget of Object.values(budgets)) console.log(`  ${budget.floorLabel.padEnd(56)} ${num(budget.floor.wall)} ${num(budget.floor.cpu)}`);

for (const [h, hook] of HOOKS.entries()) {
  const name = hook === join(ROOT, 'artifacts', 'zun-hook.mjs') ? 'artifacts/zun-hook.mjs' : hook;
  console.log(`\nhandler ${HOOKS.length > 1 ? `${h + 1}: ` : ''}${name}`);
  const ratio = (value) => `${value.toFixed(2)}x`.padStart(9);
  console.log(`  ${''.padEnd(48)} ${'wall ms'.padStart(7)} ${'CPU ms'.padStart(7)}  ${'wall/floor'.padStart(10)} ${'CPU/floor'.padStart(9)} ${'goal'.padStart(8)}  ${'wall/ref.'.padStart(9)}`);
  for (const [key, budget] of Object.entries(budgets)) {
    const value = ms.get(`${h}:${key}`);
    const wallRatio = value.wall / budget.floor.wall;
    console.log(
      `  ${budget.label.padEnd(48)} ${num(value.wall)} ${num(value.cpu)}  ${ratio(wallRatio).padStart(10)} ${ratio(value.cpu / budget.floor.cpu)} ${`<=${budget.goal.toFixed(2)}`.padStart(8)}${wallRatio <= budget.goal ? ' ' : '!'} ${ratio(value.wall / ms.get(budget.reference).wall)}`,
    );
  }
}
console.log('\n! marks a wall-time goal missed; ref.: the reference program for the case (the empty module for no key)');
if (HOOKS.length > 1) console.log(`\n${HOOKS.map((hook, h) => `handler ${h + 1}: ${basename(hook)}`).join('; ')}`);
