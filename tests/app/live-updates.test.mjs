// The real application tells the page of the back end's changes as they happen: the
// page below reads the supervisor and the progress only when told, never on an
// interval, and still sees a session start, a stop request and the session's end.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchWithPage, makeSandbox, startService, until } from './harness.mjs';

describe('changes told to the page', { timeout: 180_000 }, () => {
  let sandbox;
  let service;
  let app;
  let page;
  const heard = () => page.evaluate('globalThis.heard');

  before(async () => {
    sandbox = await makeSandbox();
    await sandbox.writeProgram(
      'claude',
      '#!/bin/sh\n' +
        'case "$1" in\n' +
        '  --help) echo "usage: claude --permission-mode --safe-mode --no-session-persistence"; exit 0;;\n' +
        '  auth) exit 0;;\n' +
        'esac\n' +
        'exit 1\n',
    );
    service = await startService();
    ({ app, page } = await launchWithPage(sandbox));
    await page.loadShellModule();
    // Each change told is answered by a read, whose answer is kept in order of arrival.
    const subscribed = await page.evaluate(`(async () => {
      globalThis.heard = [];
      const shell = globalThis.shellUnderTest;
      const supervisor = await shell.onShellChange('supervisor', () =>
        shell.invoke('inspect_zun_supervisor').then((s) => globalThis.heard.push('phase ' + s.phase)));
      const progress = await shell.onShellChange('progress', () =>
        shell.invoke('inspect_zun_progress').then((p) => globalThis.heard.push('stop ' + p.stopRequested)));
      return supervisor !== null && progress !== null;
    })()`);
    assert.equal(subscribed, true);
  });

  after(async () => {
    page?.close();
    await app?.kill();
    service?.close();
    await sandbox?.remove();
  });

  test('a session start, a stop request and the end reach the page without asking', async () => {
    const input = { sessionId: 'session-1', agent: 'claude', apiUrl: service.url, apiKey: 'zun_test_key', workspaces: {} };
    const started = await page.evaluate(`shellUnderTest.invoke('start_zun_supervisor', { input: ${JSON.stringify(input)} })`);
    assert.equal(started.phase, 'running');
    await until(async () => (await heard()).includes('phase running'), app);

    await service.claimArrived;
    await page.evaluate(`shellUnderTest.invoke('stop_zun_supervisor', { when: 'after-issue' })`);
    await until(async () => (await heard()).includes('stop after-issue'), app);

    service.releaseClaim();
    const ended = await until(async () => (await heard()).find((line) => line.startsWith('phase ') && line !== 'phase running'), app);
    assert.notEqual(ended, undefined);
    assert.equal(await page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then((s) => s.phase)`), ended.slice('phase '.length));
  });
});
