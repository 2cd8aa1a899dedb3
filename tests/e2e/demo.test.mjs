// The offline demo's parts that run without a person: scripts/demo --check (folders,
// repositories, the stand-in and its seed), the demo agent and the demo browser.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { cliPath, ensureStandInBuilt, git, makeSandbox, repoRoot, standinApp, startStandIn } from './harness.mjs';

const run = promisify(execFile);
const tools = path.join(repoRoot, 'scripts', 'demo-tools');

// The prompt layout the app hands its agent (only the lines the demo agent reads matter).
const prompt = (issue, title, body) =>
  [`Issue: ${issue}`, `Title: ${title}`, `URL: https://github.com/${issue.replace('#', '/issues/')}`, '', body, '',
    'Work only inside this checked-out worktree.'].join('\n');

describe('the offline demo', { timeout: 120_000 }, () => {
  let sandbox;

  before(async () => {
    await ensureStandInBuilt();
    sandbox = await makeSandbox();
  });

  after(async () => {
    await sandbox?.remove();
  });

  test('--check prepares the demo folder, the repositories and the seeded stand-in, then stops', async () => {
    const env = { ...sandbox.env, ZUN_VELTO_STANDIN_APP: standinApp, ZUN_VELTO_CLI: cliPath };
    const { stdout } = await run(path.join(repoRoot, 'scripts', 'demo'), ['--check'], { env });
    const demo = path.join(sandbox.env.XDG_CACHE_HOME, 'zun-velto-demo');
    assert.match(stdout, /demo: ready issues acme\/web-app#42 acme\/cli#7\n/);
    assert.match(stdout, /demo: check passed/);

    // The printed command follows the demo's own data folder from another terminal.
    const follow = stdout.match(/^demo: follow it {4}(.*)$/m);
    assert.ok(follow, stdout);
    assert.equal(follow[1], `HOME=${demo}/home XDG_CONFIG_HOME=${demo}/config ${cliPath} status`);
    const recovery = path.join(demo, 'config', 'velto.zun.desktop', 'zun-supervisor.json');
    await fs.mkdir(path.dirname(recovery), { recursive: true });
    await fs.writeFile(recovery, JSON.stringify({ phase: 'stopped', sessionId: 'demo-session', completedCount: 1,
      failedCount: 0, needsInputCount: 0, message: 'Stopped after the current issue.' }));
    const followed = await run('/bin/sh', ['-c', follow[1]], { env: { PATH: process.env.PATH } });
    assert.match(followed.stdout, /^ZUN session demo-session · stopped\n/);

    for (const [name, branch] of [['acme/web-app', 'main'], ['acme/cli', 'trunk']]) {
      const checkout = path.join(demo, 'checkouts', name.split('/')[1]);
      assert.equal(await git(checkout, 'remote', 'get-url', 'origin'), `git@github.com:${name}.git`);
      // Fetch and push go to the local bare repository through the ssh shim.
      await git(checkout, 'fetch', '-q', 'origin', branch);
      await git(checkout, 'push', '-q', 'origin', `HEAD:refs/heads/demo-check`);
      const bare = path.join(demo, 'origins', `${name}.git`);
      assert.equal(await git(bare, 'rev-parse', 'demo-check'), await git(checkout, 'rev-parse', 'HEAD'));
      assert.equal(await git(bare, 'symbolic-ref', '--short', 'HEAD'), branch);
    }
    // The demo home is separate from the one it was started with, and the stand-in is gone.
    await fs.access(path.join(demo, 'home', '.gitconfig'));
    await assert.rejects(fetch('http://127.0.0.1:18787/__control/health'));
  });

  test('the demo agent says what it is and answers by the issue', async () => {
    const agent = path.join(tools, 'claude');
    const help = await run(agent, ['--help']);
    for (const option of ['--permission-mode', '--safe-mode', '--no-session-persistence']) {
      assert.ok(help.stdout.includes(option), option);
    }
    assert.match(help.stdout, /DEMO AGENT/);
    assert.match(help.stderr, /demo agent/);
    await run(agent, ['auth', 'status']);

    const worktree = path.join(sandbox.root, 'worktree');
    await fs.mkdir(worktree);
    const cases = [
      ['acme/web-app#42', 'Add a toggle', 'Make it switch.', /^DONE\n/, true],
      ['acme/cli#7', 'Print the version', '', /^NEEDS_INPUT: /, false],
    ];
    for (const [issue, title, body, marker, changes] of cases) {
      await fs.rm(path.join(worktree, 'DEMO-CHANGE.md'), { force: true });
      const { stdout } = await run(agent, ['-p', '--output-format', 'json', prompt(issue, title, body)], { cwd: worktree });
      assert.match(JSON.parse(stdout).result, marker, issue);
      const written = await fs.readFile(path.join(worktree, 'DEMO-CHANGE.md'), 'utf8').catch(() => null);
      assert.equal(written !== null, changes, issue);
      if (changes) assert.ok(written.includes(`${issue}: ${title}`));
    }
  });

  test('the demo browser signs in at the stand-in and hands the callback to the app', async (t) => {
    const service = await startStandIn({ accounts: [{ login: 'demo-dev' }] });
    t.after(() => service.close());
    const demo = path.join(sandbox.root, 'browser-demo');
    await fs.mkdir(demo);
    await fs.writeFile(path.join(demo, 'standin-cert.pem'), service.certificate);
    const received = path.join(demo, 'app-arguments');
    const fakeApp = await sandbox.writeProgram('fake-app', `#!/bin/sh\nprintf '%s\\n' "$@" > '${received}'\n`);
    const env = { ...sandbox.env, ZUN_DEMO_DIR: demo, ZUN_DEMO_APP: fakeApp };
    const browser = path.join(tools, 'xdg-open');

    const query = new URLSearchParams({
      provider: 'github',
      redirect_to: 'zunvelto://auth/callback',
      scopes: 'repo',
      code_challenge: 'x'.repeat(43),
      code_challenge_method: 's256',
    });
    await run(browser, [`https://127.0.0.1:18788/auth/v1/authorize?${query}`], { env });
    assert.match(await fs.readFile(received, 'utf8'), /^zunvelto:\/\/auth\/callback\?code=[^&\s]+\n$/);

    // Anything else is recorded, not opened.
    const { stderr } = await run(browser, ['https://github.com/acme/web-app/pull/44'], { env });
    assert.match(stderr, /would open https:\/\/github\.com\/acme\/web-app\/pull\/44/);
    assert.equal(await fs.readFile(path.join(demo, 'opened-urls.txt'), 'utf8'), 'https://github.com/acme/web-app/pull/44\n');
  });
});
