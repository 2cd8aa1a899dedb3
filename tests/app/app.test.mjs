// The real application under Xvfb: its page, command surface, opener, deep links,
// single instance and window and exit rules.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import {
  APP_ORIGIN,
  appPath,
  launch,
  launchWithPage,
  makeSandbox,
  pressKey,
  repoRoot,
  requestWindowClose,
  shownWindows,
  startNotificationService,
  startService,
  until,
  windowState,
} from './harness.mjs';

const run = promisify(execFile);

const IDLE_SNAPSHOT =
  '{"phase":"idle","sessionId":null,"currentIssue":null,"completedCount":0,"failedCount":0,' +
  '"needsInputCount":0,"message":null,"items":[]}';
const POLICY =
  "default-src 'self'; connect-src https: http://localhost:* http://127.0.0.1:*; img-src 'self' data:; " +
  "style-src 'self' 'unsafe-inline'";
const LAUNCH_LINK = 'zunvelto://auth/callback?code=first';
const CALLBACK_LINK = 'zunvelto://auth/callback?code=x';

// Settles a promise in the page into a plain record, so rejections can be compared.
const outcome = (expression) =>
  `(${expression}).then((value) => ({ value: value === undefined ? null : value }), (error) => ({ error }))`;

describe('the application at rest', { timeout: 120_000 }, () => {
  let sandbox;
  let app;
  let page;

  before(async () => {
    sandbox = await makeSandbox();
    // Started elsewhere than in its home folder (as from a desktop launcher).
    sandbox.workingFolder = sandbox.root;
    ({ app, page } = await launchWithPage(sandbox, [LAUNCH_LINK]));
    assert.equal(await page.loadShellModule(), 'function');
  });

  after(async () => {
    page?.close();
    await app?.kill();
    await sandbox?.remove();
  });

  test('serves the front end at its own origin under the content security policy', async () => {
    assert.equal(await page.evaluate('location.href'), `${APP_ORIGIN}/index.html`);
    assert.equal(await page.evaluate('location.origin'), APP_ORIGIN);
    assert.equal(await page.evaluate('isSecureContext'), true);
    assert.equal(
      await page.evaluate(`document.querySelector('meta[http-equiv="Content-Security-Policy"]').content`),
      POLICY,
    );
    // The built front end itself ran: its start script filled the root element.
    assert.ok(await page.evaluate(`document.getElementById('root').childElementCount > 0`));
    // A script added at run time without a source is refused, and so is eval.
    const refused = await page.evaluate(`new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (event) => resolve({
        ran: globalThis.injectedScriptRan === true,
        directive: event.violatedDirective,
      }), { once: true });
      const script = document.createElement('script');
      script.textContent = 'globalThis.injectedScriptRan = true';
      document.head.append(script);
    })`);
    assert.deepEqual(refused, { ran: false, directive: 'script-src-elem' });
    // (Outside this evaluation, which the protocol exempts from the policy.)
    const evalOutcome = await page.evaluate(`new Promise((resolve) => setTimeout(() => {
      try { resolve(String(eval('1 + 1'))); } catch (error) { resolve(error.name); }
    }))`);
    assert.equal(evalOutcome, 'EvalError');
    // Other schemes and hosts are not served at this origin.
    const missing = await page.evaluate(outcome(`new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () => resolve('loaded');
      image.onerror = () => reject('not found');
      image.src = '${APP_ORIGIN}/assets/no-such-file.png';
    })`));
    assert.deepEqual(missing, { error: 'not found' });
  });

  test('answers commands through the shell module', async () => {
    assert.equal(
      await page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then(JSON.stringify)`),
      IDLE_SNAPSHOT,
    );
    const cases = [
      [`shellUnderTest.invoke('no_such_command')`, { error: 'command no_such_command not found' }],
      [
        `shellUnderTest.invoke('repo_remote', { path: 5 })`,
        { error: 'invalid arguments for command repo_remote: key path must be a string, not a number' },
      ],
      [
        `shellUnderTest.invoke('repo_remote', {})`,
        { error: 'invalid arguments for command repo_remote: missing required key path' },
      ],
      [
        `shellUnderTest.invoke('repo_remote', { path: '/no/such/checkout/folder' })`,
        { error: 'That checkout folder no longer exists.' },
      ],
      [`shellUnderTest.invoke('read_agent_key')`, { value: null }],
    ];
    for (const [expression, expected] of cases) {
      assert.deepEqual(await page.evaluate(outcome(expression)), expected, expression);
    }
    // A rejected call ran nothing.
    assert.equal(
      await page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then(JSON.stringify)`),
      IDLE_SNAPSHOT,
    );
  });

  test('the opener refuses everything but https, in the module and in the shell', async () => {
    for (const url of ['http://example.com/', 'file:///etc/passwd', 'javascript:alert(1)', 'HTTPS://example.com']) {
      const expected = { error: `Refused to open "${url}": only https:// URLs may be opened.` };
      assert.deepEqual(await page.evaluate(outcome(`shellUnderTest.openUrl(${JSON.stringify(url)})`)), expected);
      // The shell checks again, whatever the page sends it.
      const native = await page.evaluate(`globalThis.__zunVeltoShellConnection.then(({ shell }) =>
        new Promise((resolve) => shell.openUrl(${JSON.stringify(url)}, (reply) => resolve(JSON.parse(reply)))))`);
      assert.deepEqual(native, expected);
    }
  });

  test('the folder picker answers one chosen folder, or null when cancelled', async () => {
    const title = 'Choose the checkout of acme/web';
    const checkout = path.join(sandbox.home, 'src', 'web');
    await fs.mkdir(checkout, { recursive: true });
    // Return takes the folder the picker opened in: the given one when it exists, else
    // the home folder (never the working folder the app was started in).
    for (const [start, key, expected] of [
      [undefined, 'Return', sandbox.home],
      [checkout, 'Return', checkout],
      [path.join(sandbox.home, 'gone'), 'Return', sandbox.home],
      [checkout, 'Escape', null],
    ]) {
      await page.evaluate(`globalThis.picked = shellUnderTest.pickFolder(${JSON.stringify(title)}, ${JSON.stringify(start)}); true`);
      // The picker is a window of its own, titled as asked.
      await until(async () => (await windowState(title)) === 'shown', app);
      await pressKey(title, key);
      assert.equal(await page.evaluate('globalThis.picked'), expected, `${start} ${key}`);
      await until(async () => (await windowState(title)) !== 'shown', app);
    }
  });

  test('the link that launched the app is the current deep link', async () => {
    assert.deepEqual(await page.evaluate('shellUnderTest.getCurrentDeepLinks()'), [LAUNCH_LINK]);
  });

  test('a second launch with a link hands it to the page and ends', async () => {
    // A move within the document keeps the page listening.
    await page.evaluate(`location.hash = '#elsewhere'; new Promise((resolve) => setTimeout(resolve))`);
    await page.evaluate(`globalThis.nextLinks = new Promise((resolve) => {
      shellUnderTest.onOpenUrl((urls) => resolve(urls));
    }); true`);
    const second = launch(sandbox, [CALLBACK_LINK]);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    assert.deepEqual(await page.evaluate('globalThis.nextLinks'), [CALLBACK_LINK]);
    assert.ok(app.running);
  });

  test('a zunvelto:// link opened through the desktop reaches the page', async () => {
    const installer = path.join(repoRoot, 'src', 'app', 'linux', 'install-desktop-entry.sh');
    await run(installer, [appPath], { env: sandbox.env });
    const entry = await fs.readFile(
      path.join(sandbox.env.XDG_DATA_HOME, 'applications', 'velto.zun.desktop.desktop'),
      'utf8',
    );
    assert.match(entry, /^MimeType=x-scheme-handler\/zunvelto;$/m);
    const { stdout } = await run('xdg-mime', ['query', 'default', 'x-scheme-handler/zunvelto'], { env: sandbox.env });
    assert.equal(stdout.trim(), 'velto.zun.desktop.desktop');

    const link = 'zunvelto://auth/callback?code=from-the-desktop';
    await page.evaluate(`globalThis.desktopLinks = new Promise((resolve) => {
      shellUnderTest.onOpenUrl((urls) => resolve(urls));
    }); true`);
    await run('xdg-open', [link], { env: sandbox.env });
    assert.deepEqual(await page.evaluate('globalThis.desktopLinks'), [link]);
  });

  test('a second launch without a link leaves a visible window as it is', async () => {
    assert.equal(await windowState(), 'shown');
    const second = launch(sandbox, []);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    assert.equal(await windowState(), 'shown');
    assert.ok(app.running);
  });

  test('closing the window while idle ends the application', async () => {
    await requestWindowClose();
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  });
});

describe("the application's dialogs and the file manager", { timeout: 120_000 }, () => {
  let sandbox;
  let app;
  let page;
  let data;
  const opened = () => fs.readFile(path.join(sandbox.root, 'opened.txt'), 'utf8').catch(() => '');

  before(async () => {
    sandbox = await makeSandbox();
    // The file manager: records what it is asked to open.
    await sandbox.writeProgram('xdg-open', `#!/bin/sh\nprintf '%s\\n' "$@" >> '${sandbox.root}/opened.txt'\n`);
    data = path.join(sandbox.config, 'velto.zun.desktop');
    await fs.mkdir(path.join(data, 'worktrees', 'acme-tool-1'), { recursive: true });
    await fs.mkdir(path.join(data, 'logs', 'session-1'), { recursive: true });
    await fs.writeFile(path.join(data, 'logs', 'session-1', 'acme-tool-1.log'), 'agent output\n');
    await fs.symlink(sandbox.home, path.join(data, 'worktrees', 'escape'));
    ({ app, page } = await launchWithPage(sandbox));
    await page.loadShellModule();
  });

  after(async () => {
    page?.close();
    await app?.kill();
    await sandbox?.remove();
  });

  test('reveals worktrees and logs in the file manager, and nothing else', async () => {
    const worktree = path.join(data, 'worktrees', 'acme-tool-1');
    const log = path.join(data, 'logs', 'session-1', 'acme-tool-1.log');
    assert.deepEqual(await page.evaluate(outcome(`shellUnderTest.revealPath(${JSON.stringify(worktree)})`)), { value: null });
    // A file opens its folder.
    assert.deepEqual(await page.evaluate(outcome(`shellUnderTest.revealPath(${JSON.stringify(log)})`)), { value: null });
    await until(async () => (await opened()).split('\n').length === 3, app);
    assert.equal(await opened(), `file://${worktree}\nfile://${path.dirname(log)}\n`);

    const refused = (target) => ({
      error: `Refused to reveal "${target}": only files and folders inside the zun.velto data folder's worktrees or logs folder are shown.`,
    });
    for (const target of [
      path.join(data, 'worktrees', 'escape'),
      path.join(data, 'worktrees', '..'),
      sandbox.home,
      'worktrees/acme-tool-1',
    ]) {
      assert.deepEqual(await page.evaluate(outcome(`shellUnderTest.revealPath(${JSON.stringify(target)})`)), refused(target));
    }
    const missing = path.join(data, 'worktrees', 'acme-tool-2');
    assert.deepEqual(await page.evaluate(outcome(`shellUnderTest.revealPath(${JSON.stringify(missing)})`)), {
      error: `Could not reveal "${missing}": it does not exist.`,
    });
    assert.equal((await opened()).split('\n').length, 3, 'nothing else was opened');
  });

  test('lists kept worktrees through the window and removes nothing outside them', async () => {
    const listing = await page.evaluate(outcome(`shellUnderTest.invoke('list_kept_worktrees', { wait: true })`));
    // Only folders two levels below worktrees/ are worktrees; the planted link is not followed.
    assert.deepEqual(listing.value.worktrees, []);
    assert.equal(listing.value.sizesPending, false);
    const escape = path.join(data, 'worktrees', 'escape');
    assert.deepEqual(
      await page.evaluate(outcome(`shellUnderTest.invoke('remove_kept_worktree', { path: ${JSON.stringify(escape)}, force: true })`)),
      { error: `Refused to remove "${escape}": only worktrees inside the zun.velto data folder's worktrees folder are removed.` },
    );
    assert.ok((await fs.stat(sandbox.home)).isDirectory());
  });

  test('asks yes/no questions in its own dialog', async () => {
    for (const [key, expected] of [['Return', true], ['Escape', false]]) {
      await page.evaluate(`globalThis.answer = shellUnderTest.confirm('Stop the session now?'); true`);
      // A second window titled like the application: the question.
      await until(async () => (await shownWindows()) === 2, app);
      await pressKey('zun.velto', key);
      assert.equal(await page.evaluate('globalThis.answer'), expected, key);
      await until(async () => (await shownWindows()) === 1, app);
    }
  });

  test("the page's own confirm and alert use the application's dialog", async () => {
    for (const [key, expected] of [['Return', true], ['Escape', false]]) {
      // confirm() blocks the page until answered, so it runs after this evaluation.
      await page.evaluate(`delete globalThis.asked; setTimeout(() => { globalThis.asked = confirm('Really?'); }); true`);
      await until(async () => (await shownWindows()) === 2, app);
      assert.equal(await windowState(`Javascript Confirm - ${APP_ORIGIN}/index.html`), 'absent');
      await pressKey('zun.velto', key);
      await until(() => page.evaluate('globalThis.asked !== undefined'), app);
      assert.equal(await page.evaluate('globalThis.asked'), expected, key);
      await until(async () => (await shownWindows()) === 1, app);
    }
    await page.evaluate(`delete globalThis.alerted; setTimeout(() => { alert('Done.'); globalThis.alerted = true; }); true`);
    await until(async () => (await shownWindows()) === 2, app);
    await pressKey('zun.velto', 'Return');
    await until(() => page.evaluate('globalThis.alerted === true'), app);
  });
});

describe('the application during a ZUN session', { timeout: 120_000 }, () => {
  let sandbox;
  let service;
  let desktop;
  let app;
  let page;
  const phase = () => page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then((s) => s.phase)`);

  before(async () => {
    sandbox = await makeSandbox();
    desktop = await startNotificationService(sandbox.root, { markup: true });
    sandbox.env.DBUS_SESSION_BUS_ADDRESS = desktop.address;
    // An agent that passes the preflight: the safety options and a signed-in status.
    await sandbox.writeProgram(
      'claude',
      '#!/bin/sh\n' +
        'case "$1" in\n' +
        '  --help) echo "usage: claude --permission-mode --safe-mode --no-session-persistence"; exit 0;;\n' +
        '  auth) exit 0;;\n' +
        'esac\n' +
        'exit 1\n',
    );
    // Its failure message reaches the notification, which reads markup.
    service = await startService({ claimError: 'closed for <b>the</b> test & more' });
    ({ app, page } = await launchWithPage(sandbox));
    await page.loadShellModule();
  });

  after(async () => {
    page?.close();
    await app?.kill();
    service?.close();
    await desktop?.stop();
    await sandbox?.remove();
  });

  test('a running session keeps the application alive until it ends', async () => {
    const input = { sessionId: 'session-1', agent: 'claude', apiUrl: service.url, apiKey: 'zun_test_key', workspaces: {} };
    const started = await page.evaluate(outcome(`shellUnderTest.invoke('start_zun_supervisor', { input: ${JSON.stringify(input)} })`));
    assert.equal(started.value?.phase, 'running', JSON.stringify(started));
    await service.claimArrived;
    assert.equal(await phase(), 'running');

    // Closing hides the window; the process and its page stay.
    await requestWindowClose();
    await until(async () => (await windowState()) === 'hidden', app);
    assert.ok(app.running);
    assert.equal(await phase(), 'running');

    // An exit request by signal is refused (and hiding the window raised none).
    const refusals = () => app.stderr.split('the exit request was refused').length - 1;
    assert.equal(refusals(), 0);
    app.signal('SIGINT');
    await until(() => refusals() === 1, app);
    assert.ok(app.running);
    assert.equal(await phase(), 'running');

    // A second launch reopens the hidden window.
    const second = launch(sandbox, []);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await until(async () => (await windowState()) === 'shown', app);

    // Hidden again, then the session ends: the next exit request is honoured.
    await requestWindowClose();
    await until(async () => (await windowState()) === 'hidden', app);
    service.releaseClaim();
    await until(async () => (await phase()) === 'failed', app);
    assert.equal(await windowState(), 'hidden', 'the window stays hidden when the session ends');

    // The desktop is told, the message escaped for the markup the service reads, and
    // showing the notification shows the window.
    const message = await page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then((s) => s.message)`);
    assert.ok(message.includes('closed for <b>the</b> test & more'), message);
    const escaped = message.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');
    const [notification] = await until(() => desktop.notifications().length > 0 && desktop.notifications(), app);
    assert.deepEqual(notification, {
      id: 1,
      appName: 'zun.velto',
      appIcon: 'velto.zun.desktop',
      summary: 'ZUN session failed',
      body: `${escaped}\n0 done`,
      actions: ['default', 'Show zun.velto'],
      hints: { 'desktop-entry': 'velto.zun.desktop' },
    });
    desktop.invoke(notification.id + 1, 'default');  // someone else's notification
    desktop.invoke(notification.id, 'default');
    await until(async () => (await windowState()) === 'shown', app);
    assert.equal(desktop.notifications().length, 1);
    app.signal('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.ok(service.requests.includes('POST /v1/zun-sessions/session-1/claim-next'), service.requests.join('\n'));
  });
});

describe('the application with the development server', { timeout: 120_000 }, () => {
  let sandbox;
  let server;
  let app;
  let page;
  let portTaken = false;

  before(async () => {
    server = http.createServer((request, response) => {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(
        '<!doctype html><html><head><title>dev</title><script>globalThis.inlineRan = true</script></head>' +
          '<body><p id="dev">served live</p></body></html>',
      );
    });
    server.listen(1420, '127.0.0.1');
    const [outcome] = await Promise.race([once(server, 'listening').then(() => ['ok']), once(server, 'error')]);
    if (outcome !== 'ok') {
      portTaken = true;
      return;
    }
    sandbox = await makeSandbox();
    sandbox.env.ZUN_VELTO_DEV_SERVER = '1';
    ({ app, page } = await launchWithPage(sandbox, [], 'http://localhost:1420'));
    await page.loadShellModule();
  });

  after(async () => {
    page?.close();
    await app?.kill();
    server?.close();
    await sandbox?.remove();
  });

  test('loads the page from the development server and still reaches the commands', async (t) => {
    if (portTaken) {
      t.skip('port 1420 is in use by another program');
      return;
    }
    assert.equal(await page.evaluate('location.href'), 'http://localhost:1420/');
    assert.equal(await page.evaluate(`document.getElementById('dev').textContent`), 'served live');
    // The same policy as the embedded front end, in force before the page's first script.
    assert.equal(
      await page.evaluate(`document.head.firstElementChild.outerHTML`),
      `<meta http-equiv="Content-Security-Policy" content="${POLICY}">`,
    );
    assert.equal(await page.evaluate('globalThis.inlineRan === undefined'), true);
    assert.equal(
      await page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then(JSON.stringify)`),
      IDLE_SNAPSHOT,
    );
  });
});

describe('starting the application', { timeout: 120_000 }, () => {
  let sandbox;

  before(async () => {
    sandbox = await makeSandbox();
  });

  after(async () => {
    await sandbox?.remove();
  });

  test('tells its name and version', async () => {
    const app = launch(sandbox, ['--version']);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(app.stdout.trim(), 'zun.velto 1.0.1');
  });

  test('stops with the build error when it cannot be set up', async () => {
    const blocked = path.join(sandbox.root, 'not-a-folder');
    await fs.writeFile(blocked, '');
    const app = launch(sandbox, [], { XDG_RUNTIME_DIR: path.join(blocked, 'runtime') });
    const status = await app.exited;
    assert.equal(status.code, 1);
    assert.match(app.stderr, /^error while building zun\.velto desktop: Could not lock .*not-a-folder\/runtime\/zun-velto-[0-9a-f]{16}\.sock\.lock/m);
  });

  test('starts again after an instance was killed, taking over its socket', async () => {
    const first = await launchWithPage(sandbox);
    first.page.close();
    await first.app.kill();
    const second = await launchWithPage(sandbox);
    try {
      await second.page.loadShellModule();
      assert.equal(
        await second.page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then(JSON.stringify)`),
        IDLE_SNAPSHOT,
      );
      // It is the running instance now: a later launch hands over to it.
      const third = launch(sandbox, []);
      assert.deepEqual(await third.exited, { code: 0, signal: null });
      assert.ok(second.app.running);
    } finally {
      second.page.close();
      await second.app.kill();
    }
  });
});
