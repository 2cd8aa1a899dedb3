// The built front end in a real browser: sign-in, main screen, a finished session
// report, a failed one with its agent log, past sessions; light, dark and narrow
// screenshots under test-artifacts/.
//
// Builds the page in the "browser-test" mode (the shell bridge replaced by an in-page
// double) against a local auth service and API, serves it over HTTP with the app's
// content security policy, and drives Debian's chromium through playwright-core.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { PUBLISHABLE_KEY, USER_EMAIL, startService } from './service.mjs';

const desktop = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const repoRoot = resolve(desktop, '..', '..');
const outDir = join(desktop, 'test-build', 'browser');
const artifacts = join(repoRoot, 'test-artifacts', 'frontend');

const CSP =
  "default-src 'self'; connect-src 'self' https: http://localhost:* http://127.0.0.1:*; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

function serveStatic(root) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    const file = normalize(join(root, path === '/' ? 'index.html' : decodeURIComponent(path)));
    if (!file.startsWith(root) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': CSP,
    });
    response.end(readFileSync(file));
  });
  return new Promise((ready) => server.listen(0, '127.0.0.1', () => ready(server)));
}

let service;
let site;
let siteUrl;
let context;
let page;
let profile;
let lastDialog = null;
const pageProblems = [];

const double = (fn, arg) => page.evaluate(fn, arg);
const css = (selector, property) =>
  page.$eval(selector, (element, name) => getComputedStyle(element).getPropertyValue(name).trim(), property);
const token = (name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const shot = (name) => page.screenshot({ path: join(artifacts, name), fullPage: true });
const shotOf = (selector, name) => page.locator(selector).first().screenshot({ path: join(artifacts, name) });

// Journal fixtures: the session the walk starts, and a later one that fails.
function journalItem(sessionId, number, fields) {
  return {
    issueId: `octo/demo#${number}`,
    repo: 'octo/demo',
    number,
    title: `Issue ${number}`,
    issueUrl: `https://github.com/octo/demo/issues/${number}`,
    status: 'done',
    report: null,
    outcomeLine: null,
    branch: `zun/${sessionId}/octo-demo-issue-${number}`,
    worktreePath: null,
    worktreeExists: false,
    logPath: `/data/logs/${sessionId}/octo-demo-${number}.log`,
    logIncomplete: false,
    pullRequestUrl: null,
    startedAt: '2026-12-15T08:00:00Z',
    endedAt: '2026-12-15T08:06:30Z',
    ...fields,
  };
}

const FIRST_SESSION = {
  sessionId: 'zs-1',
  agent: 'claude',
  startedAt: '2026-12-15T08:00:00Z',
  endedAt: '2026-12-15T08:09:02Z',
  phase: 'done',
  message: 'The ready queue is empty.',
  completedCount: 1,
  failedCount: 0,
  needsInputCount: 1,
  interrupted: false,
  items: [
    journalItem('zs-1', 12, {
      title: 'Empty list crashes the overview',
      outcomeLine: 'The overview now shows an empty state instead of crashing.',
      pullRequestUrl: 'https://github.com/octo/demo/pull/31',
    }),
    journalItem('zs-1', 15, {
      title: 'Which date format?',
      status: 'needs_input',
      outcomeLine: 'Should the export use the user’s locale or ISO 8601 dates? Both appear in the code.',
      worktreePath: '/data/worktrees/zs-1/octo-demo-issue-15',
      worktreeExists: true,
      startedAt: '2026-12-15T08:06:30Z',
      endedAt: '2026-12-15T08:09:01Z',
    }),
  ],
};

const FAILED_REASON =
  'The migration needs a running PostgreSQL 16 server with the demo schema loaded, and none is reachable from this worktree; the change is written but untested.';

const FAILED_SESSION = {
  sessionId: 'zs-2',
  agent: 'codex',
  startedAt: '2026-12-15T09:30:00Z',
  endedAt: '2026-12-15T10:02:41Z',
  phase: 'failed',
  message: 'Two issues failed consecutively, so the ZUN safety circuit stopped the queue.',
  completedCount: 1,
  failedCount: 2,
  needsInputCount: 0,
  interrupted: false,
  items: [
    journalItem('zs-2', 21, {
      title: 'Add a CSV export',
      outcomeLine: 'Added a CSV export with a header row and tests.',
      pullRequestUrl: 'https://github.com/octo/demo/pull/40',
      startedAt: '2026-12-15T09:30:00Z',
      endedAt: '2026-12-15T09:41:12Z',
    }),
    journalItem('zs-2', 22, {
      title: 'Move the schema to migrations',
      status: 'failed',
      outcomeLine: FAILED_REASON,
      worktreePath: '/data/worktrees/zs-2/octo-demo-issue-22-with-a-rather-long-folder-name',
      worktreeExists: true,
      startedAt: '2026-12-15T09:41:12Z',
      endedAt: '2026-12-15T09:58:40Z',
    }),
    journalItem('zs-2', 23, {
      title: 'Flaky upload test',
      status: 'failed',
      outcomeLine: 'The agent did not return the required DONE, FAILED, or NEEDS_INPUT outcome marker. Its worktree was preserved.',
      worktreePath: '/data/worktrees/zs-2/octo-demo-issue-23',
      worktreeExists: false,
      logIncomplete: true,
      startedAt: '2026-12-15T09:58:40Z',
      endedAt: '2026-12-15T10:02:40Z',
    }),
  ],
};

const LOG_LINES = Array.from({ length: 160 }, (_, i) => `[09:${String(41 + Math.floor(i / 10)).padStart(2, '0')}] step ${i + 1}: ran the migration check against the demo schema`);
const FAILED_LOG = {
  text: `${LOG_LINES.join('\n')}\nFAILED: ${FAILED_REASON}\n`,
  path: '/data/logs/zs-2/octo-demo-22.log',
  size: 1_400_000,
  truncated: true,
};

function failedSnapshot() {
  const { items, ...session } = FAILED_SESSION;
  return {
    phase: session.phase,
    sessionId: session.sessionId,
    currentIssue: null,
    completedCount: session.completedCount,
    failedCount: session.failedCount,
    needsInputCount: session.needsInputCount,
    message: session.message,
    items: items.map(({ issueId, title, status, issueUrl, pullRequestUrl }) => ({ issueId, title, status, issueUrl, pullRequestUrl })),
  };
}

before(async () => {
  service = await startService();
  process.env.VITE_ZUN_AUTH_URL = service.url;
  process.env.VITE_ZUN_AUTH_PUBLISHABLE_KEY = PUBLISHABLE_KEY;
  process.env.VITE_ZUN_API_URL = service.url;
  await build({ root: desktop, mode: 'browser-test', logLevel: 'warn', build: { outDir, emptyOutDir: true } });

  site = await serveStatic(outDir);
  siteUrl = `http://127.0.0.1:${site.address().port}/`;
  mkdirSync(artifacts, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'zun-browser-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    viewport: { width: 900, height: 900 },
    colorScheme: 'light',
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (message) => {
    // Failed loads are judged by their responses below.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) pageProblems.push(message.text());
  });
  page.on('response', (response) => {
    const path = new URL(response.url()).pathname;
    if (response.status() >= 400 && path !== '/favicon.ico') pageProblems.push(`${response.status()} ${response.url()}`);
  });
  page.on('requestfailed', (request) => pageProblems.push(`failed ${request.url()}`));
  page.on('pageerror', (error) => pageProblems.push(error.message));
  page.on('dialog', (dialog) => {
    lastDialog = dialog.message();
    void dialog.accept();
  });
});

after(async () => {
  await context?.close();
  await new Promise((done) => (site ? site.close(done) : done()));
  await service?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe('zun.velto in a browser', () => {
  it('builds the page with relative asset URLs and no inline script', () => {
    const html = readFileSync(join(outDir, 'index.html'), 'utf8');
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<meta name="color-scheme" content="light dark"/);
    assert.match(html, /<title>zun\.velto<\/title>/);
    assert.match(html, /<div id="root"><\/div>/);
    assert.match(html, /<script type="module" crossorigin src="\.\/assets\/[^"]+\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\.\/assets\/[^"]+\.css">/);
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
  });

  it('shows the sign-in card on the signal colour', async () => {
    await page.goto(siteUrl);
    await page.getByRole('button', { name: 'Sign in with GitHub' }).waitFor();
    assert.equal(await css('body', 'background-color'), 'rgb(239, 236, 230)');
    assert.equal(await css('.center', 'background-color'), 'rgb(245, 255, 61)');
    assert.equal(await css('.signin', 'border-top-color'), 'rgb(18, 19, 16)');
    assert.equal(await css('.signin', 'width'), '460px');
    assert.equal(await css('.logo', 'width'), '86px');
    assert.equal(await css('.signin-line', 'color'), 'rgb(62, 64, 55)');
    const logo = await page.$eval('img.logo', (img) => ({ loaded: img.complete && img.naturalWidth, alt: img.alt }));
    assert.deepEqual(logo, { loaded: 1024, alt: '' });
    await shot('signin-light.png');
  });

  it('signs in through the callback deep link and stores the GitHub token', async () => {
    await page.getByRole('button', { name: 'Sign in with GitHub' }).click();
    await page.waitForFunction(() => window.__ZUN_SHELL_DOUBLE__.openedUrls.length === 1);
    const [authorizeUrl] = await double(() => window.__ZUN_SHELL_DOUBLE__.openedUrls);
    assert.ok(authorizeUrl.startsWith(`${service.url}/auth/v1/authorize?`), authorizeUrl);

    // The browser's round trip through GitHub ends in a redirect to the app's scheme.
    const answer = await fetch(authorizeUrl, { redirect: 'manual' });
    assert.equal(answer.status, 302);
    const callback = answer.headers.get('location');
    assert.match(callback, /^zunvelto:\/\/auth\/callback\?code=/);
    await double((urls) => window.__ZUN_SHELL_DOUBLE__.emitOpenUrl(urls), [callback]);

    await page.getByRole('heading', { name: 'Ready to go ZUN?' }).waitFor();
    await page.getByText(USER_EMAIL).waitFor();
    assert.ok(service.state.githubTokens.includes('gho_browser_test'));
  });

  it('enables the connection: issues a key, installs it and sends a test run', async () => {
    const enable = page.getByRole('button', { name: 'Enable zun.velto' });
    await enable.waitFor();
    await enable.click();
    await page.getByText('Ready', { exact: true }).waitFor();
    assert.match(await page.getByRole('status').textContent(), /^zun\.velto is connected and a test run was sent—check your phone\./);
    const installs = (await double(() => window.__ZUN_SHELL_DOUBLE__.calls))
      .filter((call) => call.command === 'install_agent_integration')
      .map((call) => call.args.key);
    assert.deepEqual(installs, [null, service.state.activeKey]);
    assert.deepEqual(service.state.testRuns, [service.state.activeKey]);
    assert.equal(await css('.setup-status.ready', 'background-color'), 'rgb(220, 235, 220)');
  });

  it('chooses the checkout folder for the watched repository', async () => {
    await double(() => {
      window.__ZUN_SHELL_DOUBLE__.nextFolder = '/home/dev/src/demo';
      window.__ZUN_SHELL_DOUBLE__.remotes['/home/dev/src/demo'] = 'git@github.com:Octo/Demo.git';
    });
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await page.getByText('/home/dev/src/demo').waitFor();
    const stored = await page.evaluate(() => localStorage.getItem('zun.velto.workspaces'));
    assert.deepEqual(JSON.parse(stored), { 'octo/demo': '/home/dev/src/demo' });
  });

  it('goes ZUN, follows the running session and shows the finished report', async () => {
    await page.getByRole('button', { name: 'Go ZUN →' }).click();
    const running = page.getByRole('button', { name: 'ZUN ON' });
    await running.waitFor();
    assert.equal(
      lastDialog,
      'Start 2 ready issues with Claude Code? zun.velto will work oldest-first, one at a time, until the queue is empty.',
    );
    const [start] = (await double(() => window.__ZUN_SHELL_DOUBLE__.calls)).filter((c) => c.command === 'start_zun_supervisor');
    assert.deepEqual(start.args, {
      input: {
        sessionId: 'zs-1',
        agent: 'claude',
        apiUrl: service.url,
        apiKey: service.state.activeKey,
        workspaces: { 'octo/demo': '/home/dev/src/demo' },
      },
    });
    assert.equal(service.state.sessions[0].agent, 'claude');

    // A disabled main button keeps its colours at 48 % and neither rises nor inverts.
    assert.equal(await running.isDisabled(), true);
    await running.hover({ force: true });
    assert.equal(await css('.zun-button', 'opacity'), '0.48');
    assert.equal(await css('.zun-button', 'background-color'), 'rgb(245, 255, 61)');
    assert.equal(await css('.zun-button', 'transform'), 'none');
    assert.equal(await css('.zun-button', 'font-size'), '54px');
    await shot('running-light.png');

    await double((record) => {
      window.__ZUN_SHELL_DOUBLE__.journal.push(record);
    }, FIRST_SESSION);
    await double(() =>
      window.__ZUN_SHELL_DOUBLE__.finishSession({
        phase: 'done',
        message: 'The ready queue is empty.',
        completedCount: 1,
        needsInputCount: 1,
        items: [
          { issueId: 'octo/demo#12', title: 'Empty list crashes the overview', status: 'done', issueUrl: 'https://github.com/octo/demo/issues/12', pullRequestUrl: 'https://github.com/octo/demo/pull/31' },
          { issueId: 'octo/demo#15', title: 'Which date format?', status: 'needs_input', issueUrl: 'https://github.com/octo/demo/issues/15', pullRequestUrl: null },
        ],
      }),
    );
    // The next poll (every two seconds) brings the finished snapshot.
    await page.getByRole('heading', { name: 'Ready for review' }).waitFor({ timeout: 15_000 });
    assert.equal(await page.locator('.result-card').getAttribute('class'), 'result-card session-done');
    assert.equal(await css('.session-done .status-dot', 'background-color'), 'rgb(47, 125, 59)');
    assert.equal(await page.locator('.counts').textContent(), '1 done · 0 failed · 1 need input');
    assert.equal(await css('.item-done', 'background-color'), 'rgb(220, 235, 220)');
    assert.equal(await page.getByRole('button', { name: 'Go ZUN →' }).isEnabled(), true);

    await page.getByRole('button', { name: 'Review draft PR →' }).click();
    await page.getByRole('button', { name: 'Open issue →' }).click();
    const opened = await double(() => window.__ZUN_SHELL_DOUBLE__.openedUrls.slice(1));
    assert.deepEqual(opened, ['https://github.com/octo/demo/pull/31', 'https://github.com/octo/demo/issues/15']);
    await shot('report-light.png');
  });

  it('draws the light palette', async () => {
    const expected = {
      '--signal': '#f5ff3d', '--ink': '#121310', '--bg': '#efece6', '--surface': '#fff', '--text': '#1f1f1d',
      '--muted': '#696861', '--soft': '#e5e1d9', '--rule': '#121310', '--success-bg': '#dcebdc',
      '--success-text': '#275b30', '--danger': '#a32d2d',
    };
    for (const [name, value] of Object.entries(expected)) assert.equal(await token(name), value, name);
    assert.equal(await css('.shell', 'border-left-color'), 'rgb(18, 19, 16)');
    assert.equal(await css('.shell', 'border-left-width'), '2px');
    assert.equal(await css('.app-header', 'background-color'), 'rgb(245, 255, 61)');
    assert.equal(await css('body', 'color'), 'rgb(31, 31, 29)');
    assert.equal(await css('.index-line', 'font-family'), 'ui-monospace, SFMono-Regular, Menlo, monospace');
    assert.equal(await css('.index-line', 'text-transform'), 'uppercase');
    assert.equal(await css('.launch-card', 'grid-template-columns').then((v) => v.split(' ').at(-1)), '230px');
  });

  it('draws the dark palette: signal rules and frame, ink on the signal areas', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    const expected = {
      '--signal': '#ecf63f', '--ink': '#121310', '--bg': '#191917', '--surface': '#24241f', '--text': '#f2f0ea',
      '--muted': '#aaa89f', '--soft': '#373731', '--rule': '#ecf63f', '--success-bg': '#263c2a',
      '--success-text': '#b9ddb9', '--danger': '#f7c1c1',
    };
    for (const [name, value] of Object.entries(expected)) assert.equal(await token(name), value, name);
    assert.equal(await css('body', 'background-color'), 'rgb(25, 25, 23)');
    assert.equal(await css('.shell', 'border-left-color'), 'rgb(236, 246, 63)');
    assert.equal(await css('.repos-section', 'border-bottom-color'), 'rgb(236, 246, 63)');
    assert.equal(await css('.app-header', 'background-color'), 'rgb(236, 246, 63)');
    assert.equal(await css('.app-header h1', 'color'), 'rgb(18, 19, 16)');
    assert.equal(await css('.result-card h3', 'color'), 'rgb(18, 19, 16)');
    assert.equal(await css('.item-done', 'color'), 'rgb(185, 221, 185)');
    await shot('report-dark.png');
  });

  it('narrows the frame at 700 px and never lays out below 620 px', async () => {
    await page.setViewportSize({ width: 700, height: 900 });
    assert.equal(await css('.shell', 'border-left-width'), '0px');
    assert.equal(await css('.repos-section', 'padding-left'), '28px');
    assert.equal(await css('.launch-card', 'grid-template-columns').then((v) => v.split(' ').at(-1)), '190px');
    assert.equal(await css('.repos-section .section-head', 'grid-template-columns').then((v) => v.split(' ')[0]), '120px');
    assert.equal(await css('.repo-row', 'margin-left'), '136px');
    await shot('report-dark-700.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shot('report-light-700.png');

    await page.setViewportSize({ width: 560, height: 900 });
    assert.equal(await page.evaluate(() => document.body.getBoundingClientRect().width), 620);
    await page.setViewportSize({ width: 900, height: 900 });
  });

  it('reports a failed session with each issue’s outcome, duration and kept worktree', async () => {
    await double(
      ({ record, log, snapshot }) => {
        const shell = window.__ZUN_SHELL_DOUBLE__;
        shell.journal.push(record);
        shell.logs['zs-2 octo/demo#22'] = log;
        shell.snapshot = snapshot;
      },
      { record: FAILED_SESSION, log: FAILED_LOG, snapshot: failedSnapshot() },
    );
    // The next poll brings the failed session; its report reads the journal.
    const statement = page.locator('.session-report .session-failure');
    await statement.waitFor({ timeout: 15_000 });
    assert.equal(
      await statement.textContent(),
      'This ZUN session ended with a failure: Two issues failed consecutively, so the ZUN safety circuit stopped the queue. 2 issues failed.',
    );
    assert.equal(await css('.session-report .session-failure', 'color'), 'rgb(163, 45, 45)');
    // The status card keeps its own texts.
    assert.equal(await page.locator('.result-card h3').textContent(), FAILED_SESSION.message);
    assert.equal(await page.locator('.counts').first().textContent(), '1 done · 2 failed · 0 need input');

    const rows = page.locator('.session-report .session-item');
    assert.equal(await rows.count(), 3);
    const failed = rows.nth(1);
    assert.equal(await failed.locator('.session-item-outcome').textContent(), FAILED_REASON);
    assert.equal(await css('.session-report .outcome-failed', 'color'), 'rgb(163, 45, 45)');
    assert.equal(await failed.locator('.session-item-duration').textContent(), '17 min 28 s');
    assert.equal(await css('.session-report .session-item-path', 'font-family'), 'ui-monospace, SFMono-Regular, Menlo, monospace');
    // A worktree that is gone has no path and no folder buttons.
    assert.equal(await rows.nth(2).locator('.session-item-path').count(), 0);

    await failed.getByRole('button', { name: 'Show folder' }).click();
    await failed.getByRole('button', { name: 'Copy path' }).click();
    await failed.getByText('Path copied.').waitFor();
    assert.deepEqual(await double(() => window.__ZUN_SHELL_DOUBLE__.revealedPaths), [FAILED_SESSION.items[1].worktreePath]);
    await shot('report-failed-light.png');
  });

  it('opens the tail of an issue’s log in a scrollable monospace panel', async () => {
    const failed = page.locator('.session-report .session-item').nth(1);
    await failed.getByRole('button', { name: 'View log' }).click();
    const panel = page.getByRole('region', { name: 'Agent log of octo/demo#22' });
    await panel.locator('.log-text').waitFor();
    assert.equal(await panel.locator('.log-path').textContent(), FAILED_LOG.path);
    assert.equal(await panel.locator('.log-note').first().textContent(), 'Showing the end of a 1.3 MB log.');
    assert.equal(await css('.log-text', 'font-family'), 'ui-monospace, SFMono-Regular, Menlo, monospace');
    assert.equal(await css('.log-text', 'overflow-y'), 'auto');
    assert.equal(await css('.log-text', 'max-height'), '320px');
    assert.equal(await css('.log-viewer', 'border-top-color'), 'rgb(18, 19, 16)');
    // The panel opens at the end of the log.
    const scroll = await page.$eval('.log-text', (el) => ({ top: el.scrollTop, max: el.scrollHeight - el.clientHeight }));
    assert.ok(scroll.max > 0 && Math.abs(scroll.top - scroll.max) <= 1, JSON.stringify(scroll));
    await shotOf('.session-report', 'log-light.png');
  });

  it('lists past sessions and opens one as a read-only report', async () => {
    const history = page.getByRole('region', { name: 'Past sessions' });
    const rows = history.locator('.history-row');
    await rows.nth(1).waitFor();
    assert.deepEqual(await rows.locator('.history-when').allTextContents(), ['15 Dec 2026, 09:30 · Codex', '15 Dec 2026, 08:00 · Claude Code']);
    assert.deepEqual(await rows.locator('.history-counts').allTextContents(), ['1 done · 2 failed · 0 need input', '1 done · 0 failed · 1 need input']);
    assert.deepEqual(await rows.locator('.session-item-status').allTextContents(), ['Failed', 'Done']);
    assert.equal(await css('.history-section', 'border-bottom-color'), 'rgb(18, 19, 16)');
    await shotOf('.history-section', 'history-light.png');

    await history.getByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' }).click();
    const past = history.getByRole('region', { name: 'Session of 15 Dec 2026, 08:00' });
    await past.locator('.session-item-outcome').first().waitFor();
    assert.equal(await past.locator('.session-item').count(), 2);
    assert.equal(await past.locator('.session-failure').count(), 0);
    await past.getByRole('button', { name: 'Review draft PR →' }).click();
    const opened = await double(() => window.__ZUN_SHELL_DOUBLE__.openedUrls.at(-1));
    assert.equal(opened, 'https://github.com/octo/demo/pull/31');
    await shotOf('.history-section', 'history-report-light.png');
    await history.getByRole('button', { name: '← All sessions' }).click();
    await rows.nth(1).waitFor();
  });

  it('draws the report, the log panel and past sessions in the dark appearance', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await css('.session-report .session-failure', 'color'), 'rgb(247, 193, 193)');
    assert.equal(await css('.log-viewer', 'border-top-color'), 'rgb(236, 246, 63)');
    assert.equal(await css('.log-viewer', 'background-color'), 'rgb(36, 36, 31)');
    assert.equal(await css('.log-text', 'background-color'), 'rgb(25, 25, 23)');
    assert.equal(await css('.log-text', 'color'), 'rgb(242, 240, 234)');
    assert.equal(await css('.history-row', 'border-top-color'), 'rgb(236, 246, 63)');
    await shot('report-failed-dark.png');
    await shotOf('.session-report', 'log-dark.png');
    await shotOf('.history-section', 'history-dark.png');
  });

  it('fits the new pieces into a 640 px window', async () => {
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 640);
    for (const selector of ['.session-report .session-item', '.history-row']) {
      assert.equal(await css(selector, 'margin-left'), '136px', selector);
    }
    const overflowing = await page.evaluate(() =>
      [...document.querySelectorAll('.session-report *, .history-section *')]
        .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth - 28 + 0.5)
        .map((el) => el.className || el.tagName),
    );
    assert.deepEqual(overflowing, []);
    await shot('report-failed-dark-640.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shot('report-failed-light-640.png');
    await shotOf('.session-report', 'log-light-640.png');
    await shotOf('.history-section', 'history-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
  });

  it('signs out back to the sign-in card, in the dark appearance too', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Sign in with GitHub' }).waitFor();
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await css('.center', 'background-color'), 'rgb(236, 246, 63)');
    assert.equal(await css('.signin h1', 'color'), 'rgb(18, 19, 16)');
    await shot('signin-dark.png');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('ran under the content security policy without page errors', () => {
    assert.deepEqual(pageProblems, []);
  });
});
