// The real application while a coding client is slow to answer its checks: the
// window keeps answering, and closes, while the check waits.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchWithPage, makeSandbox, requestWindowClose, until } from './harness.mjs';

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

describe('the application while a client check waits', { timeout: 120_000 }, () => {
  let sandbox;
  let app;
  let page;
  let pidFile;

  before(async () => {
    sandbox = await makeSandbox();
    pidFile = path.join(sandbox.root, 'auth-status.pid');
    // Answers its help at once; its sign-in check hangs (as a keychain prompt would).
    await sandbox.writeProgram(
      'claude',
      '#!/bin/sh\n' +
        'case "$1" in\n' +
        '  --help) echo "usage: claude --permission-mode --safe-mode --no-session-persistence"; exit 0;;\n' +
        `  auth) echo $$ > '${pidFile}'; exec sleep 30;;\n` +
        'esac\n' +
        'exit 1\n',
    );
    ({ app, page } = await launchWithPage(sandbox));
    await page.loadShellModule();
  });

  after(async () => {
    page?.close();
    await app?.kill();
    await sandbox?.remove();
  });

  test('the page answers commands at once and the window closes during the check', async () => {
    await page.evaluate(
      `(globalThis.check = shellUnderTest.invoke('check_agent', { agent: 'claude' }).then((r) => r, (e) => ({ error: e }))), true`,
    );
    const pid = Number(await until(async () => (await fs.readFile(pidFile, 'utf8')).trim(), app));
    assert.ok(alive(pid), 'the sign-in check is running');

    // Another command is answered while the check still waits (the check's own limit
    // is 20 s; a window held by it would answer only after that).
    const started = Date.now();
    const phase = await page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then((s) => s.phase)`);
    assert.equal(phase, 'idle');
    assert.ok(Date.now() - started < 10_000, `answered after ${Date.now() - started} ms`);
    assert.ok(alive(pid), 'the check still waits');

    // Closing the idle window ends the application, and the waiting program with it.
    await requestWindowClose();
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    await until(() => !alive(pid));
  });
});
