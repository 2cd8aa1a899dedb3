// The real application while git is slow to remove a kept worktree (a checkout with
// a large dependency folder takes a while): the window keeps answering meanwhile.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchWithPage, makeSandbox, until } from './harness.mjs';

const git = (cwd, ...args) => execFileSync('/usr/bin/git', args, { cwd, encoding: 'utf8' });

describe('the application while a kept worktree is removed', { timeout: 120_000 }, () => {
  let sandbox;
  let app;
  let page;
  let worktree;
  let startedFile;
  let gateFile;

  before(async () => {
    sandbox = await makeSandbox();
    startedFile = path.join(sandbox.root, 'remove-started');
    gateFile = path.join(sandbox.root, 'remove-gate');
    // A checkout with one kept worktree, as a session leaves it.
    const checkout = path.join(sandbox.root, 'web');
    await fs.mkdir(checkout);
    git(checkout, 'init', '-q', '-b', 'main');
    git(checkout, '-c', 'user.name=t', '-c', 'user.email=t@e', 'commit', '-q', '--allow-empty', '-m', 'first');
    worktree = path.join(sandbox.config, 'velto.zun.desktop', 'worktrees', 'S1', 'acme-web-issue-1');
    await fs.mkdir(path.dirname(worktree), { recursive: true });
    git(checkout, 'worktree', 'add', '-q', '-b', 'zun/issue-1', worktree);
    // git that holds `worktree remove` until the test opens the gate.
    await sandbox.writeProgram(
      'git',
      '#!/bin/sh\n' +
        'case "$*" in\n' +
        `  *"worktree remove"*) : > '${startedFile}'; while [ ! -e '${gateFile}' ]; do sleep 0.05; done;;\n` +
        'esac\n' +
        'exec /usr/bin/git "$@"\n',
    );
    ({ app, page } = await launchWithPage(sandbox));
    await page.loadShellModule();
  });

  after(async () => {
    // The held git goes on to its end even when a check above failed.
    if (gateFile) await fs.writeFile(gateFile, '').catch(() => {});
    page?.close();
    await app?.kill();
    await sandbox?.remove();
  });

  test('other commands are answered while git removes the worktree, and the removal then reports it', async () => {
    await page.evaluate(
      `(globalThis.removal = shellUnderTest.invoke('remove_kept_worktree', { path: ${JSON.stringify(worktree)}, force: true })` +
        `.then((r) => r, (e) => ({ error: e })).finally(() => (globalThis.removalDone = true))), true`,
    );
    await until(
      async () =>
        (await fs.stat(startedFile).then(() => true, () => false)) ||
        (await page.evaluate('globalThis.removalDone === true')),
      app,
    );
    // Ended at once (refused or failed) rather than waiting on git.
    if (await page.evaluate('globalThis.removalDone === true')) assert.fail(JSON.stringify(await page.evaluate('globalThis.removal')));

    // The window's thread is free: a plain command is answered while git still waits.
    const phase = await page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then((s) => s.phase)`);
    assert.equal(phase, 'idle');
    assert.equal(await page.evaluate('globalThis.removalDone === true'), false);

    await fs.writeFile(gateFile, '');
    const removal = await page.evaluate('globalThis.removal');
    assert.equal(removal.error, undefined, JSON.stringify(removal));
    await until(async () => {
      try {
        await fs.stat(worktree);
        return false;
      } catch {
        return true;
      }
    }, app);
  });
});
