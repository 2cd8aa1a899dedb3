// First run: scripts/run starts the offline demo when the front end is built for no
// service, and closing the demo's window ends the demo with its stand-in.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { requestWindowClose, windowState } from '../app/harness.mjs';
import { API_PORT, ensureStandInBuilt, makeSandbox, repoRoot, standinApp, until } from './harness.mjs';

const run = promisify(execFile);
const settingsScript = path.join(repoRoot, 'apps', 'desktop', 'scripts', 'service-settings.mjs');
const NAMES = ['VITE_ZUN_AUTH_URL', 'VITE_ZUN_AUTH_PUBLISHABLE_KEY', 'VITE_ZUN_API_URL'];

// The environment without any front-end service setting.
function unconfiguredEnv(base) {
  const env = { ...base };
  for (const name of Object.keys(env)) if (name.startsWith('VITE_')) delete env[name];
  return env;
}

async function serviceSettings(envDir, env) {
  const { stdout } = await run('node', [settingsScript, envDir], { env });
  return stdout.split('\n').filter(Boolean);
}

describe('first run', { timeout: 600_000 }, () => {
  let sandbox;

  before(async () => {
    await ensureStandInBuilt();
    sandbox = await makeSandbox();
  });

  after(async () => {
    await sandbox?.remove();
  });

  test('the service settings the production build takes from its configuration', async () => {
    const cases = [
      // [files, environment, settings found]
      [{}, {}, []],
      [{ '.env': 'VITE_ZUN_API_URL=https://api.example.test\n' }, {}, ['VITE_ZUN_API_URL']],
      [{ '.env.local': 'VITE_ZUN_AUTH_URL=https://auth.example.test\n' }, {}, ['VITE_ZUN_AUTH_URL']],
      [{ '.env.production': 'VITE_ZUN_AUTH_PUBLISHABLE_KEY=pk\n' }, {}, ['VITE_ZUN_AUTH_PUBLISHABLE_KEY']],
      [{ '.env.production.local': 'VITE_ZUN_API_URL=https://api.example.test\n' }, {}, ['VITE_ZUN_API_URL']],
      [{ '.env': `${NAMES.map((n) => `${n}=x`).join('\n')}\n` }, {}, NAMES],
      // Other modes' files and comments are not the production build's.
      [{ '.env.standin': 'VITE_ZUN_API_URL=http://127.0.0.1:18787\n', '.env.development': 'VITE_ZUN_AUTH_URL=x\n' }, {}, []],
      [{ '.env': '# VITE_ZUN_API_URL=https://api.example.test\nOTHER=1\n' }, {}, []],
      [{}, { VITE_ZUN_API_URL: 'https://api.example.test' }, ['VITE_ZUN_API_URL']],
      // Set to nothing still counts: the build then stops with "Missing …", as it always did.
      [{ '.env': 'VITE_ZUN_AUTH_URL=\n' }, {}, ['VITE_ZUN_AUTH_URL']],
      [{}, { VITE_ZUN_API_URL: '' }, ['VITE_ZUN_API_URL']],
      [{}, { VITE_ZUN_OTHER: 'x' }, []],
    ];
    const found = await Promise.all(
      cases.map(async ([files, extraEnv], index) => {
        const envDir = path.join(sandbox.root, `settings-${index}`);
        await fs.mkdir(envDir);
        for (const [name, text] of Object.entries(files)) await fs.writeFile(path.join(envDir, name), text);
        return serviceSettings(envDir, { ...unconfiguredEnv(sandbox.env), ...extraEnv });
      }),
    );
    for (const [index, [files, extraEnv, expected]] of cases.entries()) {
      assert.deepEqual(found[index], expected, JSON.stringify({ files, extraEnv }));
    }
  });

  test('scripts/run with no service configured starts the offline demo and says so once', async (t) => {
    const env = unconfiguredEnv(sandbox.env);
    if ((await serviceSettings(path.join(repoRoot, 'apps', 'desktop'), env)).length > 0) {
      t.skip('apps/desktop/.env configures a service in this checkout');
      return;
    }
    const { stdout } = await run(path.join(repoRoot, 'scripts', 'run'), ['--check'], { env, maxBuffer: 64 << 20 });
    const notices = stdout.split('\n').filter((line) => line.startsWith('run: '));
    assert.equal(notices.length, 1, stdout);
    assert.match(notices[0], /offline demo/);
    assert.match(notices[0], /VITE_ZUN_API_URL.*apps\/desktop\/\.env/);
    assert.match(stdout, /demo: stand-in ready/);
    assert.match(stdout, /demo: check passed/);
  });

  test('closing the demo window ends the demo and its stand-in', async () => {
    const env = { ...sandbox.env, ZUN_VELTO_STANDIN_APP: standinApp };
    // A process group of its own: the cleanup can end the demo with everything it started.
    const demo = spawn(path.join(repoRoot, 'scripts', 'demo'), [], {
      env,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    demo.stdout.setEncoding('utf8').on('data', (text) => (output += text));
    demo.stderr.setEncoding('utf8').on('data', (text) => (output += text));
    const exited = once(demo, 'exit');
    const running = () => demo.exitCode === null && demo.signalCode === null;
    const watched = {
      get running() { return running(); },
      get exitStatus() { return { code: demo.exitCode, signal: demo.signalCode }; },
      get stderr() { return output; },
    };
    try {
      await until(async () => (await windowState()) === 'shown', watched);
      assert.match(output, /close its window to end the demo/);
      await requestWindowClose();
      const [code, signal] = await exited;
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, output);
      await assert.rejects(fetch(`http://127.0.0.1:${API_PORT}/__control/health`));
    } finally {
      if (running()) {
        process.kill(-demo.pid, 'SIGTERM');
        await exited;
      }
    }
  });
});
