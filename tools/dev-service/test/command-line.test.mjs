// The stand-in as a command: options, the ready line, seeding from a file, shutdown.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArguments } from '../server.mjs';
import { call, smallSeed } from './helpers.mjs';

const serverPath = resolve(dirname(fileURLToPath(import.meta.url)), '../server.mjs');

// Runs the command; answers its first stdout line (or null), its exit code and stderr.
function run(args, env = {}) {
  const child = spawn(process.execPath, [serverPath, ...args], {
    env: { ...process.env, ZUN_DEV_SERVICE_PORT: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolveExit) => child.on('exit', (code, signal) => resolveExit({ code, signal, stderr })));
  const firstLine = new Promise((resolveLine) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolveLine);
    lines.once('close', () => resolveLine(null));
  });
  return { child, firstLine, exited };
}

describe('command line', () => {
  it('prints one JSON line with its URLs, serves the seed and stops on SIGTERM', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'dev-service-'));
    const seedFile = join(folder, 'seed.json');
    writeFileSync(seedFile, JSON.stringify(smallSeed()));
    const { child, firstLine, exited } = run(['--port', '0', '--seed', seedFile, '--key-prefix', 'zun_live_']);
    try {
      const ready = JSON.parse(await firstLine);
      assert.match(ready.url, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.equal(ready.port, Number(new URL(ready.url).port));
      assert.equal(ready.apiUrl, ready.url);
      assert.equal(ready.hookApiUrl, `${ready.url}/v1`);
      assert.equal(ready.authUrl, `${ready.url}/auth/v1`);
      assert.equal(ready.controlUrl, `${ready.url}/__control`);
      const state = await call(ready.url, 'GET', '/__control/state');
      assert.deepEqual(state.json.accounts.map((a) => a.login), ['octo', 'mona']);
      child.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null, stderr: '' });
    } finally {
      child.kill();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('takes its port from ZUN_DEV_SERVICE_PORT', async () => {
    // Find a free port by letting the command pick one first.
    const probe = run(['--port', '0']);
    const port = JSON.parse(await probe.firstLine).port;
    probe.child.kill('SIGTERM');
    await probe.exited;
    const { child, firstLine, exited } = run([], { ZUN_DEV_SERVICE_PORT: String(port) });
    try {
      assert.equal(JSON.parse(await firstLine).port, port);
      child.kill('SIGTERM');
      assert.equal((await exited).code, 0);
    } finally {
      child.kill();
    }
  });

  it('stops with a message for bad options and seeds', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'dev-service-'));
    try {
      const notJson = join(folder, 'broken.json');
      writeFileSync(notJson, '{');
      const wrongSeed = join(folder, 'wrong.json');
      writeFileSync(wrongSeed, JSON.stringify({ accounts: [{ login: 'has space' }] }));
      const cases = [
        [['--colour'], 2, /Unknown option: --colour/],
        [['--port'], 2, /--port needs a value/],
        [['--port', 'eighty'], 2, /--port needs a whole number/],
        [['--seed', join(folder, 'missing.json')], 2, /could not read the seed file .*missing\.json/],
        [['--seed', notJson], 2, /could not read the seed file .*broken\.json/],
        [['--seed', wrongSeed], 1, /login must be a GitHub login/],
      ];
      const runs = cases.map(([args]) => run(args));
      for (const [index, [args, code, message]] of cases.entries()) {
        const result = await runs[index].exited;
        assert.equal(await runs[index].firstLine, null, args.join(' '));
        assert.equal(result.code, code, args.join(' '));
        assert.match(result.stderr, message, args.join(' '));
      }
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('reads every option', () => {
    const options = parseArguments(
      [
        '--port=8787',
        '--allow-origin', 'https://a.example, https://b.example',
        '--allow-origin', 'zun-velto://app',
        '--allow-redirect', 'zunvelto://auth/callback',
        '--key-prefix', 'dev_keys_',
        '--publishable-key', 'pk',
        '--require-github-token',
        '--access-token-ttl', '60',
      ],
      { ZUN_DEV_SERVICE_PORT: '9999' },
    );
    assert.deepEqual(options, {
      port: 8787,
      allowOrigins: ['https://a.example', 'https://b.example', 'zun-velto://app'],
      allowRedirects: ['zunvelto://auth/callback'],
      keyPrefix: 'dev_keys_',
      publishableKey: 'pk',
      requireGithubToken: true,
      accessTokenTtlSeconds: 60,
    });
    assert.deepEqual(parseArguments([], { ZUN_DEV_SERVICE_PORT: '9999' }), { port: 9999 });
    assert.throws(() => parseArguments(['--access-token-ttl', '0']), /at least 1/);
    assert.throws(() => parseArguments([], { ZUN_DEV_SERVICE_PORT: 'x' }), /whole number/);
  });
});
