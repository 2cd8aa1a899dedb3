// End to end: sign-in through the browser and the deep link, enabling the agent
// integration, a ZUN session over three issues to its report, and the exit and crash
// rules of a running session, all against the local service stand-in.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  answerConfirmations,
  bodyText,
  click,
  clickNth,
  command,
  confirmations,
  connectPage,
  git,
  installFakeAgent,
  installFakeBrowser,
  launchPlain,
  launchStandIn,
  listFiles,
  makeOrigin,
  makeSandbox,
  rendererProcesses,
  repoRoot,
  signInThroughBrowser,
  snapshot,
  startStandIn,
  until,
} from './harness.mjs';
import { requestWindowClose, windowState } from '../app/harness.mjs';

// The page names the machine in the platform's word.
const MACHINE = process.platform === 'darwin' ? 'this Mac' : 'this computer';

const REPO = 'acme/tool';
const seed = {
  accounts: [{ login: 'octo', email: 'octo@example.com', name: 'Octo Cat', watchedRepos: [REPO] }],
  repositories: [{ fullName: REPO, defaultBranch: 'main' }],
  issues: [
    { repo: REPO, number: 1, title: 'Add a change file', body: 'Please add it.', createdAt: '2024-03-01T10:00:00Z' },
    { repo: REPO, number: 2, title: 'Pick a colour', createdAt: '2024-03-02T10:00:00Z' },
    { repo: REPO, number: 3, title: 'Already done', createdAt: '2024-03-03T10:00:00Z' },
  ],
  signInAs: 'octo',
};
const HELD_ISSUE = { repo: REPO, number: 10, title: 'Hold the agent', createdAt: '2024-03-04T10:00:00Z' };

describe('zun-velto-standin against the service stand-in', { timeout: Number(process.env.ZUN_E2E_TIMEOUT_MS ?? 240_000) }, () => {
  let service;
  let sandbox;
  let browser;
  let origin;
  let app;
  let page;
  let port;
  let reportingKey;

  before(async () => {
    service = await startStandIn(seed);
    sandbox = await makeSandbox();
    browser = await installFakeBrowser(sandbox);
    await installFakeAgent(sandbox, {
      'acme/tool#1': 'change',
      'acme/tool#2': 'needs_input',
      'acme/tool#3': 'no_change',
      'acme/tool#10': 'hold',
      'acme/tool#11': 'change',
    });
    // The user's own git identity, which commits in the worktrees use.
    await fs.writeFile(
      path.join(sandbox.home, '.gitconfig'),
      '[user]\n\tname = Octo Cat\n\temail = octo@example.com\n',
    );
    origin = await makeOrigin(sandbox.root, REPO);
    // The page's renderer is released soon after the window hides during a session.
    ({ app, page, port } = await launchStandIn(sandbox, [], { ZUN_VELTO_RELEASE_HIDDEN_PAGE_MS: '300' }));
    await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'light' }] });
  });

  const signIn = () => signInThroughBrowser({ page, app, browser, service, sandbox });

  after(async () => {
    page?.close();
    await app?.kill();
    // A held agent outlives a killed app; let it end.
    if (sandbox) await fs.writeFile(path.join(sandbox.root, 'agent-release'), '').catch(() => {});
    await service?.close();
    await sandbox?.remove();
  });

  test('signs in through the browser and the zunvelto:// link', async () => {
    await until(async () => (await bodyText(page)).includes('Pick the next issue before you step away.'), app);
    const authorize = await signIn();
    const url = new URL(authorize);
    assert.equal(`${url.origin}${url.pathname}`, 'https://127.0.0.1:18788/auth/v1/authorize');
    assert.equal(url.searchParams.get('provider'), 'github');
    assert.equal(url.searchParams.get('redirect_to'), 'zunvelto://auth/callback');
    assert.equal(url.searchParams.get('scopes'), 'repo');
    // The main screen, with the account's address and its watched repository.
    await until(async () => {
      const text = await bodyText(page);
      return text.includes('Ready to go ZUN?') && text.includes('octo@example.com') && text.includes(REPO);
    }, app);
    // The code was exchanged once, and the GitHub token stored at the service.
    assert.equal(service.log.filter({ method: 'POST', path: '/auth/v1/token' }).length, 1);
    await service.log.waitFor({ method: 'PUT', path: '/v1/github/token' });
    assert.match(service.state.snapshot().accounts.find((a) => a.login === 'octo').githubToken, /^gho_/);
  });

  test('enabling the integration installs files, issues a key and sends a test run', async () => {
    await click(page, 'Enable zun.velto', app);
    await until(async () => (await bodyText(page)).includes('zun.velto is connected and a test run was sent'), app);
    assert.ok((await bodyText(page)).includes(`Ready on ${MACHINE}.`));

    const [issue] = service.log.filter({ method: 'POST', path: '/v1/keys' });
    assert.equal(issue.status, 201);
    const [testRun] = service.log.filter({ method: 'POST', path: '/v1/test-run' });
    assert.equal(testRun.status, 201);
    reportingKey = testRun.headers.authorization.replace(/^Bearer /, '');
    assert.match(reportingKey, /^zun_live_/);
    // The test run was sent with the key the app installed in the (temporary) home.
    const files = await listFiles(sandbox.home);
    const holders = [];
    for (const file of files) {
      if ((await fs.readFile(path.join(sandbox.home, file), 'utf8')).includes(reportingKey)) holders.push(file);
    }
    assert.equal(holders.length, 1, `files holding the key: ${holders.join(', ')}`);
    assert.ok(files.length > 1, files.join('\n'));
    const runs = service.state.snapshot().runs.filter((run) => run.test);
    assert.equal(runs.length, 1);
  });

  test('a ZUN session works three issues and reports them with their links', async () => {
    // The folder picker is a native dialog; the chosen checkout is put where the page
    // keeps it, and the page is reloaded to read it.
    await page.evaluate(
      `localStorage.setItem('zun.velto.workspaces', ${JSON.stringify(JSON.stringify({ [REPO]: origin.checkout }))}); location.reload(); true`,
    );
    // The folder is shown cut in the middle (its parent and its own name in two boxes),
    // so its whole text is read from the element rather than the page's laid-out text.
    const shownFolders = `[...document.querySelectorAll('.repo-path')].map((element) => element.textContent)`;
    await until(async () => (await page.evaluate(shownFolders)).includes(origin.checkout), app);
    await until(async () => (await bodyText(page)).includes(`Ready on ${MACHINE}.`), app);

    // With an agent that cannot run, Go ZUN says why and creates no session at the service.
    const agentFile = path.join(sandbox.bin, 'claude');
    const workingAgent = await fs.readFile(agentFile, 'utf8');
    await sandbox.writeProgram('claude', '#!/bin/sh\necho "claude: broken install" >&2\nexit 3\n');
    await click(page, 'Go ZUN →', app);
    await until(async () => (await bodyText(page)).includes(
      'Claude Code is too old for the fixed ZUN safety profile. Update it and try again.'), app);
    assert.equal(service.log.filter({ method: 'POST', path: '/v1/zun-sessions' }).length, 0);
    // Go stays disabled with the reason beside it until the client is checked again.
    assert.equal(await page.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Go ZUN →')?.disabled`), true);
    await sandbox.writeProgram('claude', workingAgent);
    await click(page, 'Check clients again', app);
    await until(async () => page.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Go ZUN →')?.disabled === false`), app);

    await answerConfirmations(page);
    await click(page, 'Go ZUN →', app);
    await until(async () => (await confirmations(page)).length > 0, app);
    assert.deepEqual(
      await confirmations(page),
      [
        'Start 3 ready issues with Claude Code? zun.velto will work oldest-first, one at a time, until the queue is empty.\n\n' +
          'Agent time limit: none\nSession budget: none\nUsage-limit wait: up to 12 h\nWait for zun.velto: up to 30 min',
      ],
    );

    await until(async () => (await snapshot(page)).phase === 'done', app);
    const finished = await snapshot(page);
    assert.deepEqual(
      finished.items.map(({ issueId, status, pullRequestUrl }) => [issueId, status, pullRequestUrl ?? null]),
      [
        ['acme/tool#1', 'done', 'https://github.com/acme/tool/pull/4'],
        ['acme/tool#2', 'needs_input', null],
        ['acme/tool#3', 'done', null],
      ],
    );
    assert.deepEqual(
      [finished.completedCount, finished.failedCount, finished.needsInputCount],
      [2, 0, 1],
    );

    // The report on screen, one row per issue with its review link.
    await until(async () => (await bodyText(page)).includes('Ready for review'), app);
    const rows = await page.evaluate(`[...document.querySelectorAll('.session-report .session-item-status')].map((chip) => {
      let row = chip.parentElement;
      while (!row.querySelector('button, a')) row = row.parentElement;
      return [row.textContent.match(/acme\\/tool#\\d+/)?.[0], chip.textContent.trim(), row.querySelector('button, a').textContent.trim()];
    })`);
    assert.deepEqual(rows, [
      ['acme/tool#1', 'Done', 'Review draft PR →'],
      ['acme/tool#2', 'Needs input', 'Open issue →'],
      ['acme/tool#3', 'Done', 'Open issue →'],
    ]);
    assert.ok((await bodyText(page)).includes('2 done · 0 failed · 1 need input'));

    // The links open in the browser: the draft pull request, then an issue.
    await clickNth(page, 'Review draft PR →', 0);
    await clickNth(page, 'Open issue →', 0);
    await until(async () => (await browser.urls()).length === 3, app);
    assert.deepEqual((await browser.urls()).slice(1), [
      'https://github.com/acme/tool/pull/4',
      'https://github.com/acme/tool/issues/2',
    ]);

    // The service saw one session, four claims (the last empty), one draft pull
    // request, one release, three runs ending done, needs_input and done.
    const world = service.state.snapshot();
    const sessions = world.sessions;
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0].status, 'done');
    assert.equal(service.log.filter({ method: 'POST', path: '/v1/zun-sessions/*/claim-next' }).length, 4);
    const drafts = service.log.filter({ method: 'POST', path: '/v1/zun-sessions/*/draft-pr' });
    assert.equal(drafts.length, 1);
    assert.equal(drafts[0].body.repo, REPO);
    assert.equal(drafts[0].body.issue_number, 1);
    const releases = service.log.filter({ method: 'POST', path: '/v1/zun-sessions/*/release-issue' });
    assert.deepEqual(releases.map((r) => r.body.issue_number), [3]);
    const runs = world.runs.filter((run) => !run.test);
    assert.deepEqual(runs.map((run) => [run.issue_id, run.status]), [
      ['acme/tool#1', 'done'],
      ['acme/tool#2', 'needs_input'],
      ['acme/tool#3', 'done'],
    ]);
    for (const request of service.log.filter({ path: '/v1/runs' })) {
      assert.equal(request.headers.authorization, `Bearer ${reportingKey}`);
    }

    // The origin holds the default branch and the one pushed issue branch with the change.
    const branches = (await git(origin.bare, 'for-each-ref', '--format=%(refname:short)', 'refs/heads')).split('\n');
    assert.equal(branches.length, 2, branches.join('\n'));
    assert.ok(branches.includes('main'));
    const [issueBranch] = branches.filter((branch) => branch !== 'main');
    assert.equal(drafts[0].body.head, issueBranch);
    assert.match(issueBranch, /^zun\//);
    assert.equal(await git(origin.bare, 'show', `${issueBranch}:CHANGE.md`), 'Worked on acme/tool#1');

    // The session's journal, through the app's command table: the three issues in the
    // order claimed, each saying why it ended; the needs-input issue's agent log holds
    // both of the agent's streams; nothing but the one journal file in its folder.
    const history = await command(page, 'read_zun_history', { sessionId: finished.sessionId });
    assert.equal(history.phase, 'done');
    assert.deepEqual(
      history.items.map(({ issueId, status, outcomeLine, worktreeExists }) => [issueId, status, outcomeLine, worktreeExists]),
      [
        ['acme/tool#1', 'done', 'Added CHANGE.md.', false],
        ['acme/tool#2', 'needs_input', 'Which colour should it be?', true],
        ['acme/tool#3', 'done', 'Already done; nothing to change.', false],
      ],
    );
    assert.equal(history.items[0].pullRequestUrl, 'https://github.com/acme/tool/pull/4');
    const log = await command(page, 'read_agent_log', { sessionId: finished.sessionId, issueId: 'acme/tool#2' });
    assert.ok(log.text.includes('fake agent: working on acme/tool#2\n'), log.text);
    assert.ok(log.text.includes('{"result":"NEEDS_INPUT: Which colour should it be?\\n\\nNothing changed."}\n'), log.text);
    assert.equal(log.truncated, false);
    const dataFolder = path.join(sandbox.config, 'velto.zun.desktop');
    assert.equal((await fs.readdir(path.join(dataFolder, 'history'))).length, 1);
    assert.ok(log.path.startsWith(path.join(dataFolder, 'logs') + path.sep), log.path);
    const listed = await command(page, 'list_zun_history', {});
    assert.deepEqual(listed.map(({ sessionId, itemCount }) => [sessionId, itemCount]), [[finished.sessionId, 3]]);
    // The window's side: each row of the report says why its issue ended, and the
    // needs-input issue's log opens in the report.
    await until(async () => (await page.evaluate(
      `document.querySelectorAll('.session-report .session-item-outcome').length`)) === 3, app);
    assert.deepEqual(
      await page.evaluate(`[...document.querySelectorAll('.session-report .session-item')].map((row) =>
        [row.querySelector('.issue-id').textContent, row.querySelector('.session-item-outcome')?.textContent ?? null])`),
      [
        ['acme/tool#1', 'Added CHANGE.md.'],
        ['acme/tool#2', 'Which colour should it be?'],
        ['acme/tool#3', 'Already done; nothing to change.'],
      ],
    );
    const logButton = await page.evaluate(`[...document.querySelectorAll('button, a')]
      .filter((each) => each.textContent.trim() === 'View log' && !each.disabled)
      .findIndex((each) => each.closest('.session-item')?.querySelector('.issue-id')?.textContent === 'acme/tool#2')`);
    assert.ok(logButton >= 0, 'the needs-input row offers its log');
    await clickNth(page, 'View log', logButton);
    await until(async () => ((await page.evaluate(
      `document.querySelector('.session-report .log-viewer')?.textContent ?? ''`)) || '').includes(
      'fake agent: working on acme/tool#2'), app);
    assert.equal(
      await page.evaluate(`document.querySelector('.session-report .log-viewer').getAttribute('aria-label')`),
      'Agent log of acme/tool#2',
    );
    // The open log, with its long path, keeps the window free of a sideways scroll.
    assert.equal(
      await page.evaluate('document.documentElement.scrollWidth <= document.documentElement.clientWidth'),
      true,
    );

    // The main window with the finished session, in light appearance.
    await page.evaluate('window.scrollTo(0, 0); true');
    const shot = await page.send('Page.captureScreenshot', { format: 'png' });
    const file = process.env.ZUN_E2E_SCREENSHOT ?? path.join(repoRoot, 'test-artifacts', 'e2e', 'screenshot-main.png');
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, Buffer.from(shot.data, 'base64'));

    // The Kept worktrees section lists the worktree the needs-input issue left, in the
    // real window: light and dark, at the default width and at 640 px.
    await until(async () => /1 kept worktree · .* on disk/.test(await page.evaluate(
      `document.querySelector('.kept-summary')?.textContent ?? ''`)), app);
    const keptRows = await page.evaluate(`document.querySelectorAll('.kept-section .kept-row').length`);
    assert.equal(keptRows, 1);
    const shots = [['light', false, null], ['dark', true, null], ['light-640', false, 640], ['dark-640', true, 640]];
    for (const [name, dark, width] of shots) {
      await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }] });
      if (width) await page.send('Emulation.setDeviceMetricsOverride', { width, height: 900, deviceScaleFactor: 1, mobile: false });
      else await page.send('Emulation.clearDeviceMetricsOverride');
      await page.evaluate(`document.getElementById('kept-worktrees')?.scrollIntoView({ block: 'start' }); true`);
      // The section's layout keeps the window free of a sideways scroll at every width.
      assert.equal(await page.evaluate('document.documentElement.scrollWidth <= document.documentElement.clientWidth'), true, name);
      const keptShot = await page.send('Page.captureScreenshot', { format: 'png' });
      await fs.writeFile(path.join(path.dirname(file), `screenshot-kept-worktrees-${name}.png`), Buffer.from(keptShot.data, 'base64'));
    }
    await page.send('Emulation.setEmulatedMedia', { features: [] });
    await page.send('Emulation.clearDeviceMetricsOverride');
    await page.evaluate('window.scrollTo(0, 0); true');
  });

  test('an exit request during a running session is refused', async () => {
    service.state.seed({ issues: [HELD_ISSUE] });
    await answerConfirmations(page);
    await click(page, 'Go ZUN →', app);
    await until(async () => (await confirmations(page)).length === 2, app);
    await until(() => fs.access(path.join(sandbox.root, 'agent-started')).then(() => true), app);
    await until(async () => (await bodyText(page)).includes('ZUN ON'), app);

    // The real window: the running view first under the header, with the agent's actions.
    await until(async () => (await bodyText(page)).includes('Waiting for the test to let go.'), app);
    assert.equal(await page.evaluate(`document.querySelector('h1').textContent`), 'ZUN session running');
    assert.equal(
      await page.evaluate(`document.querySelector('.app-header').nextElementSibling.getAttribute('aria-label')`),
      'Session progress',
    );
    assert.deepEqual(await page.evaluate(`[...document.querySelectorAll('.progress-actions li')].map((li) => li.textContent)`), [
      'Ran `npm test`',
      'Waiting for the test to let go.',
    ]);
    await page.evaluate('window.scrollTo(0, 0); true');
    const shot = await page.send('Page.captureScreenshot', { format: 'png' });
    await fs.mkdir(path.join(repoRoot, 'test-artifacts', 'e2e'), { recursive: true });
    await fs.writeFile(path.join(repoRoot, 'test-artifacts', 'e2e', 'running-window.png'), Buffer.from(shot.data, 'base64'));

    app.signal('SIGINT');
    await until(() => app.stderr.includes('the exit request was refused'), app);
    assert.ok(app.running);
    assert.equal((await snapshot(page)).phase, 'running');
  });

  test('hidden during a session, the renderer is released; reopened, the page shows the running session', async () => {
    assert.equal((await snapshot(page)).phase, 'running');
    assert.ok((await rendererProcesses(app.pid)).length > 0, 'a renderer runs while the window shows');
    const signedIn = await page.evaluate('Object.keys(localStorage).sort()');

    // Closing the window during a session hides it; soon after, the renderer is gone
    // while the agent keeps working. (The engine keeps a page that a DevTools client
    // holds, so the test lets go of it first.)
    page.close();
    await requestWindowClose();
    await until(async () => (await windowState()) === 'hidden', app);
    await until(async () => (await rendererProcesses(app.pid)).length === 0, app);
    assert.ok(service.state.snapshot().sessions.some((session) => session.status === 'running'));

    // Opening the app again shows the window with the page back: still signed in, the
    // running session on screen.
    const second = launchPlain(sandbox, []);
    assert.deepEqual(await second.exited, { code: 0, signal: null }, second.stderr);
    await until(async () => (await windowState()) === 'shown', app);
    page = await connectPage(port, app);
    await until(async () => {
      const text = await bodyText(page);
      return text.includes('ZUN ON') && text.includes('Hold the agent');
    }, app);
    assert.deepEqual(await page.evaluate('Object.keys(localStorage).sort()'), signedIn);
    assert.equal((await snapshot(page)).phase, 'running');
    assert.ok((await rendererProcesses(app.pid)).length > 0);
  });

  test('after a crash, a restart reports the session as failed at the service and on screen', async () => {
    const running = service.state.snapshot().sessions.find((session) => session.status === 'running');
    assert.ok(running, 'a session is running at the service');
    page.close();
    await app.kill();
    assert.equal(app.exitStatus.signal, 'SIGKILL');
    await fs.writeFile(path.join(sandbox.root, 'agent-release'), '');

    ({ app, page } = await launchStandIn(sandbox));
    // The web view may not have written the sign-in to disk before the kill; then the
    // user signs in again, and the recovery runs when the main screen opens.
    const screen = await until(async () => {
      const text = await bodyText(page);
      return (text.includes('Ready to go ZUN?') && 'main') || (text.includes('Sign in with GitHub') && 'sign-in');
    }, app);
    if (screen === 'sign-in') await signIn();
    await until(async () => (await bodyText(page)).includes('Ready to go ZUN?'), app);
    await until(async () => (await snapshot(page)).phase === 'failed', app);
    await until(
      async () => (await page.evaluate(`document.querySelector('.result-card')?.className ?? ''`)).includes('session-failed'),
      app,
    );
    const patch = await service.log.waitFor({ method: 'PATCH', path: `/v1/zun-sessions/${running.id}` });
    assert.ok(patch);
    const after = service.state.snapshot().sessions.find((session) => session.id === running.id);
    assert.equal(after.status, 'failed');
    assert.equal(after.current_run_id, null);

    // Its journal says so too, and the held issue says the app ended during it.
    const history = await command(page, 'read_zun_history', { sessionId: running.id });
    assert.equal(history.phase, 'failed');
    assert.equal(history.interrupted, true);
    assert.deepEqual(
      history.items.map(({ issueId, status, outcomeLine }) => [issueId, status, outcomeLine]),
      [['acme/tool#10', 'failed', 'The app ended while this issue was being worked on; its worktree was preserved.']],
    );
    const listed = await command(page, 'list_zun_history', {});
    assert.deepEqual(listed.map(({ phase }) => phase), ['failed', 'done']);
  });

  test('while zun.velto is out of reach the running view says so, and the session goes on once it answers', async () => {
    service.state.seed({ issues: [{ repo: REPO, number: 11, title: 'Wait out the service', createdAt: '2024-03-05T10:00:00Z' }] });
    // The session's first claim meets a gateway error for a while: its requests wait.
    service.faults.add({ method: 'POST', path: '/v1/zun-sessions/*/claim-next', action: 'fail', status: 502, seconds: 12 });
    await answerConfirmations(page);
    await click(page, 'Go ZUN →', app);
    await until(async () => /zun\.velto is out of reach since \d\d:\d\d/.test(await bodyText(page)), app);
    assert.equal((await snapshot(page)).phase, 'running');

    // The notice in the real window: light and dark, at the default width and at 640 px.
    const folder = path.join(repoRoot, 'test-artifacts', 'e2e');
    await fs.mkdir(folder, { recursive: true });
    const shots = [['light', false, null], ['dark', true, null], ['light-640', false, 640], ['dark-640', true, 640]];
    for (const [name, dark, width] of shots) {
      await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }] });
      if (width) await page.send('Emulation.setDeviceMetricsOverride', { width, height: 900, deviceScaleFactor: 1, mobile: false });
      else await page.send('Emulation.clearDeviceMetricsOverride');
      await page.evaluate('window.scrollTo(0, 0); true');
      assert.equal(await page.evaluate('document.documentElement.scrollWidth <= document.documentElement.clientWidth'), true, name);
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      await fs.writeFile(path.join(folder, `service-outage-${name}.png`), Buffer.from(shot.data, 'base64'));
    }
    await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'light' }] });
    await page.send('Emulation.clearDeviceMetricsOverride');

    // Once the service answers again the issue is worked as usual.
    await until(async () => ['done', 'stopped', 'failed'].includes((await snapshot(page)).phase), app);
    const finished = await snapshot(page);
    assert.equal(finished.phase, 'done', finished.message);
    assert.deepEqual(finished.items.map(({ issueId, status }) => [issueId, status]), [['acme/tool#11', 'done']]);
    const claims = service.log.filter({ method: 'POST', path: `/v1/zun-sessions/${finished.sessionId}/claim-next` });
    assert.ok(claims.some((r) => r.status === 502));
    const keys = new Set(claims.filter((r) => r.status === 502).map((r) => r.headers?.['idempotency-key']));
    assert.equal(keys.size, 1, 'every try of the first claim carries one key');
    const history = await command(page, 'read_zun_history', { sessionId: finished.sessionId });
    assert.equal(history.outages?.length, 1);
    assert.equal(history.outages[0].gaveUp, false);
    assert.match(history.outages[0].lastError, /502/);
  });
});
