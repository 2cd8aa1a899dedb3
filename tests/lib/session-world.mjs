// A whole ZUN session's world, shared by the session benchmarks (bench/) and the
// whole-night tests (tests/unsteady): a temporary home with git's identity, the
// environment a headless session runs in, git, a local origin with its checkout, a
// ready queue to seed the stand-in service with, its control requests, and an instant
// fake `claude`.
import { execFile } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

export const REPO = 'acme/tool';
export const LOGIN = 'bench';
export const KEY = `zun_live_${'k'.repeat(32)}`;

// What the quick agent writes into its working folder on every run.
export const QUICK_CHANGE = Object.freeze({ file: 'quick-change.txt', text: 'changed by the quick agent' });

// A fresh folder with home/.config and bin/ in it; git reads its identity from that home.
export function makeSessionRoot(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, 'home');
  const config = join(home, '.config');
  const bin = join(root, 'bin');
  mkdirSync(config, { recursive: true });
  mkdirSync(bin);
  writeFileSync(
    join(home, '.gitconfig'),
    '[user]\n\tname = Bench\n\temail = bench@example.invalid\n[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n',
  );
  return { root, home, config, bin, dataFolder: join(config, 'velto.zun.desktop') };
}

// The temporary home, bin/ first on PATH, no proxy for the local service, no git
// settings and no zun.velto settings (key, test-only variables) from outside.
export function sessionEnv({ home, config, bin }) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: config,
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_TERMINAL_PROMPT: '0',
    LANG: 'C.UTF-8',
  };
  for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy', 'GIT_DIR', 'GIT_WORK_TREE', 'ZUN_KEY']) {
    delete env[name];
  }
  for (const name of Object.keys(env)) if (name.startsWith('ZUN_VELTO_')) delete env[name];
  return env;
}

// git in `env`, answering its standard output; a failure names the command and folder.
export function gitIn(env) {
  return async function git(cwd, ...args) {
    try {
      return (await execFileAsync('git', args, { cwd, env, maxBuffer: 16 << 20 })).stdout;
    } catch (error) {
      throw new Error(`git ${args.join(' ')} (in ${cwd}) failed: ${error.stderr || error.message}`);
    }
  };
}

// A bare origin with one commit on main (what `populate(seed)` writes), and a clone of
// it as the checkout.
export async function makeRepository(git, folder, populate) {
  mkdirSync(folder, { recursive: true });
  const origin = join(folder, 'origin.git');
  const seed = join(folder, 'seed');
  const checkout = join(folder, 'checkout');
  await git(folder, 'init', '-q', '--bare', origin);
  await git(folder, 'init', '-q', seed);
  populate(seed);
  await git(seed, 'add', '-A');
  await git(seed, 'commit', '-q', '-m', 'Initial commit');
  await git(seed, 'push', '-q', origin, 'main');
  await git(folder, 'clone', '-q', origin, checkout);
  rmSync(seed, { recursive: true, force: true });
  return { origin, checkout };
}

// The issue branches (refs/heads/zun/...) the origin holds.
export async function issueBranches(git, origin) {
  return (await git(origin, 'for-each-ref', '--format=%(refname)', 'refs/heads/zun/')).trim().split('\n').filter(Boolean);
}

// One account (LOGIN, reporting key KEY) watching REPO with `issues` ready issues,
// numbered from 1 and handed out in that order.
export function queueSeed(issues) {
  return {
    accounts: [{ login: LOGIN, reportingKey: KEY, watchedRepos: [REPO] }],
    repositories: [{ fullName: REPO, defaultBranch: 'main' }],
    issues: Array.from({ length: issues }, (_, i) => ({
      repo: REPO,
      number: i + 1,
      title: `Fix the parser for input ${i + 1}`,
      body: 'The parser rejects valid input. Make it accept it and add a test.',
      state: 'ready',
    })),
  };
}

// A control request to the stand-in service.
export async function control(service, path, body) {
  const answer = await fetch(`${service.controlUrl}${path}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await answer.text();
  if (!answer.ok) throw new Error(`control ${path}: ${answer.status} ${text}`);
  return JSON.parse(text);
}

// The instant agent, as `claude` in `bin`: the help and sign-in checks pass; a run
// writes QUICK_CHANGE into its working folder (the worktree) and reports DONE. With
// `record`, each run also appends the issue its prompt names to that file, one a line.
export function installQuickAgent(bin, { record } = {}) {
  const agent = join(bin, 'claude');
  const recording = record
    ? `for prompt in "$@"; do :; done
printf '%s\\n' "$prompt" | sed -n 's/^Issue: //p' | head -n 1 >> '${record}'
`
    : '';
  writeFileSync(
    agent,
    `#!/bin/sh
case "$1" in
  --help) printf 'Options:\\n  --permission-mode <mode>\\n  --safe-mode\\n  --no-session-persistence\\n'; exit 0 ;;
  auth) echo 'Signed in'; exit 0 ;;
esac
${recording}echo "${QUICK_CHANGE.text}" > ${QUICK_CHANGE.file}
printf '%s\\n' '{"result":"DONE\\n\\nchanged"}'
`,
  );
  chmodSync(agent, 0o755);
  return agent;
}
