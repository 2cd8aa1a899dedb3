#!/usr/bin/env node
// Supervisor overhead per issue: a whole headless ZUN session against the local
// stand-in service, compared with the git work alone.
//
//   node bench/session-overhead.mjs [--issues N] [--runs R] [--cli PATH] [--keep]
//
//   --issues N   ready issues seeded in one repository (default 50)
//   --runs R     measure session and floor R times each, alternating; medians are
//                reported (default 1)
//   --cli PATH   the zun-velto-cli executable (default: $ZUN_CLI, else the first of
//                build/, build-h9/ that has one)
//   --keep       keep the temporary folder and print its path
//
// Session: `zun-velto-cli run-session` with a temporary HOME and XDG_CONFIG_HOME, an
// instant fake `claude` first on PATH (it writes one file and reports DONE), a local
// bare repository as origin and a clone of it as the checkout. Every issue goes the
// whole way: claim, run, worktree, agent, status/add/commit/push, draft pull request,
// run and session updates.
//
// Floor: on a fresh clone of an identical origin, the same git commands per issue run
// one after another (fetch, worktree add, status, add, commit, push, worktree remove),
// with the file the agent would write written in between: once from one `sh` loop
// (git's own cost, the figure the ratio uses) and once started from Node one by one.
//
// The figures are printed; nothing here judges them. A session that does not finish
// every issue as done with a pull request is an error (exit 1), since its time would
// mean nothing.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  KEY,
  LOGIN,
  QUICK_CHANGE,
  REPO,
  control,
  gitIn,
  installQuickAgent,
  issueBranches,
  makeRepository,
  makeSessionRoot,
  queueSeed,
  sessionEnv,
} from '../tests/lib/session-world.mjs';
import { median } from './lib/median.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { startDevService } = await import(join(ROOT, 'tools', 'dev-service', 'server.mjs'));
const execFileAsync = promisify(execFile);

// ---- options --------------------------------------------------------------------------

function parseOptions(argv) {
  const options = { issues: 50, runs: 1, cli: null, keep: false };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      i += 1;
      return argv[i];
    };
    const count = (name, text) => {
      const n = Number(text);
      if (!Number.isInteger(n) || n < 1) throw new Error(`${name} must be a whole number of at least 1, not "${text}"`);
      return n;
    };
    if (arg === '--issues') options.issues = count(arg, value());
    else if (arg === '--runs') options.runs = count(arg, value());
    else if (arg === '--cli') options.cli = resolve(value());
    else if (arg === '--keep') options.keep = true;
    else if (arg === '--help' || arg === '-h') {
      process.stdout.write('usage: node bench/session-overhead.mjs [--issues N] [--runs R] [--cli PATH] [--keep]\n');
      process.exit(0);
    } else throw new Error(`unknown option ${arg}`);
  }
  if (!options.cli) {
    const candidates = [process.env.ZUN_CLI, join(ROOT, 'build', 'zun-velto-cli'), join(ROOT, 'build-h9', 'zun-velto-cli')];
    options.cli = candidates.find((path) => path && existsSync(path)) ?? null;
    if (!options.cli) throw new Error('zun-velto-cli not found; build it or pass --cli PATH');
  }
  if (!existsSync(options.cli)) throw new Error(`no such file: ${options.cli}`);
  return options;
}

let options;
try {
  options = parseOptions(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`session-overhead: ${error.message}\n`);
  process.exit(2);
}

// ---- the world ----------------------------------------------------------------------------

const now = () => Number(process.hrtime.bigint()) / 1e6;

// Runs a command under `sh` and reports, as the last line of standard error, the user
// and system time of the command and everything it waited for (the shell's `times`).
const WITH_TIMES = '"$@"; rc=$?; times >&2; exit $rc';

// The CPU milliseconds (user + system) of the waited-for children in `times` output.
function childCpu(stderr) {
  const lines = stderr.trim().split('\n');
  const match = /^(\d+)m([\d.]+)s (\d+)m([\d.]+)s$/.exec(lines[lines.length - 1] ?? '');
  if (!match) throw new Error(`no CPU times in: ${stderr.slice(-200)}`);
  return (Number(match[1]) * 60 + Number(match[2]) + Number(match[3]) * 60 + Number(match[4])) * 1000;
}

// Git reads its identity from the temporary home, for the app and the floor alike.
const { root, home, config, bin } = makeSessionRoot('zun-session-bench-');

// The instant agent: the help and sign-in checks pass; a run writes one file into its
// working folder (the worktree) and reports DONE.
const agent = installQuickAgent(bin);

const env = sessionEnv({ home, config, bin });
const git = gitIn(env);

// The origin's files: a README and 20 small modules.
function populate(seed) {
  writeFileSync(join(seed, 'README.md'), '# tool\n\nA small project.\n');
  mkdirSync(join(seed, 'src'));
  for (let i = 0; i < 20; i += 1) writeFileSync(join(seed, 'src', `module${i}.js`), `export const value${i} = ${i};\n`.repeat(40));
}

// ---- session ------------------------------------------------------------------------------

async function measureSession(service, folder, issues) {
  service.reset(queueSeed(issues));
  const { origin, checkout } = await makeRepository(git, folder, populate);
  const session = await control(service, '/sessions', { login: LOGIN, agent: 'claude' });
  rmSync(join(config, 'velto.zun.desktop'), { recursive: true, force: true });

  const input = { sessionId: session.id, agent: 'claude', apiUrl: service.url, apiKey: KEY, workspaces: { [REPO]: checkout } };
  const started = now();
  const serviceCpuStart = process.cpuUsage();
  const completedAt = new Map(); // completedCount -> first time it was seen
  let last = null;
  let buffered = '';
  let stderr = '';
  const code = await new Promise((resolveRun, rejectRun) => {
    const child = spawn('sh', ['-c', WITH_TIMES, 'sh', options.cli, 'run-session', JSON.stringify(input)], {
      cwd: root,
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.on('error', rejectRun);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      const at = now();
      buffered += chunk;
      let newline;
      while ((newline = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, newline);
        buffered = buffered.slice(newline + 1);
        if (!line) continue;
        last = JSON.parse(line);
        if (last && typeof last === 'object' && !completedAt.has(last.completedCount)) completedAt.set(last.completedCount, at);
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('close', (exitCode) => resolveRun(exitCode));
  });
  const total = now() - started;
  const serviceCpu = process.cpuUsage(serviceCpuStart);
  const cpu = childCpu(stderr);
  stderr = stderr.trim().split('\n').slice(0, -2).join('\n');

  const withPr = last?.items?.filter((item) => item.status === 'done' && item.pullRequestUrl).length ?? 0;
  if (code !== 0 || last?.phase !== 'done' || last.completedCount !== issues || withPr !== issues) {
    throw new Error(
      `the session did not finish every issue with a pull request (exit ${code}, phase ${last?.phase}, ` +
        `completed ${last?.completedCount}, with pull request ${withPr}): ${last?.message ?? ''} ${stderr}`.trim(),
    );
  }
  const branches = await issueBranches(git, origin);
  if (branches.length !== issues) throw new Error(`origin holds ${branches.length} issue branches, expected ${issues}`);
  const requests = service.log.filter({ path: '/v1/*' }).length + service.log.filter({ path: '/v1/*/*' }).length + service.log.filter({ path: '/v1/*/*/*' }).length;

  // Steady state: from the first finished issue to the last, free of start-up and of the
  // first claim (snapshot lines are sampled every 50 ms, so this is exact to 50/(N-1) ms).
  const steady = issues > 1 ? (completedAt.get(issues) - completedAt.get(1)) / (issues - 1) : null;
  return {
    total,
    perIssue: total / issues,
    steady,
    requests,
    cpuPerIssue: cpu / issues,
    serviceCpuPerIssue: (serviceCpu.user + serviceCpu.system) / 1000 / issues,
  };
}

// ---- floor --------------------------------------------------------------------------------

// The git commands of one issue, in the app's order and with its arguments, for issues
// 1..N. `sh` starts them (a cheap fork and exec per command), so this is git's own cost.
const FLOOR_SCRIPT = `set -e
checkout=$1 worktrees=$2 issues=$3
n=1
while [ "$n" -le "$issues" ]; do
  name=acme-tool-issue-$n
  worktree=$worktrees/$name
  branch=zun/floor/$name
  cd "$checkout"
  git fetch origin main >/dev/null 2>&1
  git worktree add -b "$branch" "$worktree" origin/main >/dev/null 2>&1
  echo "${QUICK_CHANGE.text}" > "$worktree/${QUICK_CHANGE.file}"
  cd "$worktree"
  status=$(git status --porcelain)
  [ -n "$status" ] || { echo "nothing to commit in $worktree" >&2; exit 1; }
  git add -A >/dev/null 2>&1
  git commit --no-verify -m "fix: Fix the parser for input $n" >/dev/null 2>&1
  git push --no-verify -u origin "$branch" >/dev/null 2>&1
  cd "$checkout"
  git worktree remove --force "$worktree" >/dev/null 2>&1
  n=$((n + 1))
done
times >&2
`;

async function measureFloor(folder, issues) {
  const { origin, checkout } = await makeRepository(git, folder, populate);
  const worktrees = join(folder, 'worktrees', 'floor');
  mkdirSync(worktrees, { recursive: true });
  const started = now();
  let stderr;
  try {
    ({ stderr } = await execFileAsync('sh', ['-c', FLOOR_SCRIPT, 'floor', checkout, worktrees, String(issues)], { env }));
  } catch (error) {
    throw new Error(`the git floor failed: ${error.stderr || error.message}`);
  }
  const total = now() - started;
  const cpu = childCpu(stderr);
  const branches = await issueBranches(git, origin);
  if (branches.length !== issues) throw new Error(`the floor's origin holds ${branches.length} issue branches, expected ${issues}`);
  return { total, perIssue: total / issues, cpuPerIssue: cpu / issues };
}

// The same commands started one by one from Node (execFile), for comparison: what a
// heavier process starter adds on top of git.
async function measureNodeFloor(folder, issues) {
  const { checkout } = await makeRepository(git, folder, populate);
  const worktrees = join(folder, 'worktrees', 'floor');
  mkdirSync(worktrees, { recursive: true });
  const started = now();
  for (let n = 1; n <= issues; n += 1) {
    const name = `acme-tool-issue-${n}`;
    const worktree = join(worktrees, name);
    const branch = `zun/floor/${name}`;
    await git(checkout, 'fetch', 'origin', 'main');
    await git(checkout, 'worktree', 'add', '-b', branch, worktree, 'origin/main');
    writeFileSync(join(worktree, QUICK_CHANGE.file), `${QUICK_CHANGE.text}\n`);
    const status = (await git(worktree, 'status', '--porcelain')).trim();
    if (!status) throw new Error(`nothing to commit in ${worktree}`);
    await git(worktree, 'add', '-A');
    await git(worktree, 'commit', '--no-verify', '-m', `fix: Fix the parser for input ${n}`);
    await git(worktree, 'push', '--no-verify', '-u', 'origin', branch);
    await git(checkout, 'worktree', 'remove', '--force', worktree);
  }
  const total = now() - started;
  return { total, perIssue: total / issues };
}

// The fake agent alone, as often as there are issues: what the instant agent itself
// costs (a shell start and one small file), which the floor does not include.
async function measureAgent(folder, issues) {
  mkdirSync(folder, { recursive: true });
  const started = now();
  for (let n = 0; n < issues; n += 1) {
    await execFileAsync(agent, ['-p', '--output-format', 'json', 'prompt'], { cwd: folder, env });
  }
  return { perIssue: (now() - started) / issues };
}

// ---- main ---------------------------------------------------------------------------------

const ms = (value) => (value === null || value === undefined ? 'n/a' : `${value.toFixed(1)} ms`);

const service = await startDevService({ port: 0 });
let failed = false;
try {
  const gitVersion = (await git(root, '--version')).trim();
  process.stdout.write(
    `session-overhead: ${options.issues} issues, ${options.runs} run(s); ${cpus().length} cores, ` +
      `load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}; ${gitVersion}; node ${process.version}\n` +
      `cli ${options.cli}\n`,
  );
  const sessions = [];
  const floors = [];
  const nodeFloors = [];
  const agents = [];
  for (let run = 1; run <= options.runs; run += 1) {
    const s = await measureSession(service, join(root, `session-${run}`), options.issues);
    const f = await measureFloor(join(root, `floor-${run}`), options.issues);
    const nf = await measureNodeFloor(join(root, `node-floor-${run}`), options.issues);
    const a = await measureAgent(join(root, `agent-${run}`), options.issues);
    sessions.push(s);
    floors.push(f);
    nodeFloors.push(nf);
    agents.push(a);
    process.stdout.write(
      `run ${run}: session ${ms(s.perIssue)}/issue (steady ${ms(s.steady)}, ${s.requests} service requests); ` +
        `floor ${ms(f.perIssue)}/issue; floor from node ${ms(nf.perIssue)}/issue; ` +
        `agent alone ${ms(a.perIssue)}; ratio ${(s.perIssue / f.perIssue).toFixed(2)}x; ` +
        `CPU session ${ms(s.cpuPerIssue)} + service ${ms(s.serviceCpuPerIssue)}, floor ${ms(f.cpuPerIssue)}\n`,
    );
  }
  const session = median(sessions.map((s) => s.perIssue));
  const steady = options.issues > 1 ? median(sessions.map((s) => s.steady)) : null;
  const floor = median(floors.map((f) => f.perIssue));
  const nodeFloor = median(nodeFloors.map((f) => f.perIssue));
  const agentAlone = median(agents.map((a) => a.perIssue));
  const sessionCpu = median(sessions.map((s) => s.cpuPerIssue));
  const serviceCpu = median(sessions.map((s) => s.serviceCpuPerIssue));
  const floorCpu = median(floors.map((f) => f.cpuPerIssue));
  const ratio = (a, b) => (a === null ? 'n/a' : `${(a / b).toFixed(2)}x`);
  process.stdout.write(
    `\nper issue, median of ${options.runs} run(s):\n` +
      `  session: zun-velto-cli run-session, whole run / issues   ${ms(session)}\n` +
      `  session: steady state, first to last finished issue     ${ms(steady)}\n` +
      `  floor: the git commands alone, from one sh loop          ${ms(floor)}\n` +
      `  floor: the same commands started one by one from node    ${ms(nodeFloor)}\n` +
      `  fake agent alone (not in either floor)                   ${ms(agentAlone)}\n` +
      `  ratio session / floor                                    ${ratio(session, floor)} (goal <= 1.25x)\n` +
      `  ratio steady state / floor                               ${ratio(steady, floor)}\n` +
      `  ratio session / (floor + fake agent)                     ${ratio(session, floor + agentAlone)}\n` +
      `CPU time (user + system) per issue, median of ${options.runs} run(s):\n` +
      `  session: zun-velto-cli and every process it ran          ${ms(sessionCpu)}\n` +
      `  stand-in service (this node process, not the app)        ${ms(serviceCpu)}\n` +
      `  floor: git alone                                         ${ms(floorCpu)}\n` +
      `  ratio session / floor                                    ${ratio(sessionCpu, floorCpu)}\n` +
      `load average at the end ${loadavg().map((v) => v.toFixed(2)).join(' ')}\n`,
  );
} catch (error) {
  failed = true;
  process.stderr.write(`session-overhead: ${error.message}\n`);
} finally {
  await service.close();
  if (options.keep) process.stdout.write(`kept ${root}\n`);
  else rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
