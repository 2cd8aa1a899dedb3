// The real application while its window is hidden during a session: a sign-in link
// that arrives while the page's renderer is released, and the session's end with no
// notification service to tell it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  connectPage,
  launch,
  launchWithPage,
  makeSandbox,
  requestWindowClose,
  startService,
  until,
  windowState,
} from './harness.mjs';
import { rendererProcesses } from './process_tree.mjs';

describe('the hidden window during a session, with no notification service', { timeout: 180_000 }, () => {
  let sandbox;
  let service;
  let app;
  let page;
  let port;
  const phase = () => page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then((s) => s.phase)`);
  const bodyText = () => page.evaluate('document.body.innerText');

  before(async () => {
    // The sandbox's session bus address leads nowhere.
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
    // The renderer is released soon after the window hides during a session.
    ({ app, page, port } = await launchWithPage(sandbox, [], undefined, { ZUN_VELTO_RELEASE_HIDDEN_PAGE_MS: '300' }));
    await page.loadShellModule();
    const input = { sessionId: 'session-1', agent: 'claude', apiUrl: service.url, apiKey: 'zun_test_key', workspaces: {} };
    const started = await page.evaluate(`shellUnderTest.invoke('start_zun_supervisor', { input: ${JSON.stringify(input)} })`);
    assert.equal(started.phase, 'running');
    await service.claimArrived;
  });

  after(async () => {
    page?.close();
    await app?.kill();
    service?.close();
    await sandbox?.remove();
  });

  test('a sign-in link that arrives while the page is released shows the window and reaches the page', async () => {
    // The engine keeps a page that a DevTools client holds, so the test lets go first.
    page.close();
    await requestWindowClose();
    await until(async () => (await windowState()) === 'hidden', app);
    await until(async () => (await rendererProcesses(app.pid)).length === 0, app);

    // The link's error text is what the page shows when it handles the link.
    const link = 'zunvelto://auth/callback?error_description=Signed%20in%20while%20released';
    const second = launch(sandbox, [link]);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await until(async () => (await windowState()) === 'shown', app);
    page = await connectPage(port, app);
    await until(async () => (await bodyText()).includes('Signed in while released'), app);
    await page.loadShellModule();
    assert.equal(await phase(), 'running');
  });

  test('a link that is not a sign-in leaves the hidden window hidden', async () => {
    page.close();
    await requestWindowClose();
    await until(async () => (await windowState()) === 'hidden', app);
    const second = launch(sandbox, ['zunvelto://elsewhere']);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    // Given time to show itself wrongly.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(await windowState(), 'hidden');
  });

  test('with no tray, the terminal that started the app is told once how to show the window again', async () => {
    // Plain Xvfb has no system tray; the window was hidden twice above.
    const hint = 'zun.velto: the window is hidden while the ZUN session runs; start zun-velto again to show it.\n';
    assert.equal(app.stderr.split(hint).length - 1, 1, app.stderr);
  });

  test("the session's end shows the hidden window when no notification can be shown", async () => {
    assert.equal(await windowState(), 'hidden');
    service.releaseClaim();
    await until(async () => (await windowState()) === 'shown', app);
    assert.match(app.stderr, /zun\.velto: no session bus for the desktop notification/);
    page = await connectPage(port, app);
    await page.loadShellModule();
    assert.equal(await phase(), 'failed');
  });
});
