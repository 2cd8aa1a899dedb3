// What the session benchmarks share: a temporary home with git's identity, the
// environment a headless session runs in, git, a local origin with its checkout, the
// stand-in service's control requests, and the median of the runs.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

export const REPO = 'acme/tool';
export const LOGIN = 'bench';
export const KEY = `zun_live_${'k'.repeat(32)}`;

// A fresh folder with home/.config and bin/ in it; git reads its identity from that home.
export function makeBenchRoot(prefix) {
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
  return { root, home, config, bin };
}

// The temporary home, bin/ first on PATH, no proxy for the local service and no git
// settings from outside.
export function benchEnv({ home, config, bin }) {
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
  for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy', 'GIT_DIR', 'GIT_WORK_TREE']) {
    delete env[name];
  }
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

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
