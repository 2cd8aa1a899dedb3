// The built front end in a real browser: sign-in, main screen, coding client
// readiness, the running session with its stop controls, a finished session report, a
// failed one with its agent log, past sessions, answering a needs-input issue's
// question; light, dark and narrow screenshots under test-artifacts/.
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
// How the next browser dialogs are answered.
let dialogAnswer = true;
const pageProblems = [];

const double = (fn, arg) => page.evaluate(fn, arg);
const css = (selector, property) =>
  page.$eval(selector, (element, name) => getComputedStyle(element).getPropertyValue(name).trim(), property);
const token = (name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
// Screenshots wait for running transitions (colours after an appearance switch) to end.
const settled = () => page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
const shot = async (name) => {
  await settled();
  await page.screenshot({ path: join(artifacts, name), fullPage: true });
};
const shotOf = async (selector, name) => {
  await settled();
  await page.locator(selector).first().screenshot({ path: join(artifacts, name) });
};
const calls = async (command) =>
  (await double(() => window.__ZUN_SHELL_DOUBLE__.calls)).filter((call) => call.command === command);
/** Whether anything makes the page wider than the window. */
const pageOverflows = () => page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);

const FOLDER = '/home/dev/src/clients/acme-industries/long-running-projects/checkouts/demo';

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
  usage: { turns: 12, inputTokens: 36_000, cachedInputTokens: 21_000, outputTokens: 2_000, costUsd: 0.41 },
  items: [
    journalItem('zs-1', 12, {
      title: 'Empty list crashes the overview',
      outcomeLine: 'The overview now shows an empty state instead of crashing.',
      pullRequestUrl: 'https://github.com/octo/demo/pull/31',
      usage: { turns: 12, inputTokens: 36_000, cachedInputTokens: 21_000, outputTokens: 2_000, costUsd: 0.41 },
      check: { command: 'npm test', attempts: [{ result: 'passed', exitCode: 0, durationMs: 42_300 }], fixUpPasses: 0 },
    }),
    // An id longer than its neighbour's: the report titles still share one column.
    journalItem('zs-1', 1504, {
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
  usage: { turns: 2, inputTokens: 51_000, cachedInputTokens: 20_000, outputTokens: 3_100 },
  items: [
    journalItem('zs-2', 21, {
      title: 'Add a CSV export',
      outcomeLine: 'Added a CSV export with a header row and tests.',
      pullRequestUrl: 'https://github.com/octo/demo/pull/40',
      usage: { turns: 2, inputTokens: 51_000, cachedInputTokens: 20_000, outputTokens: 3_100 },
      check: {
        command: 'make check',
        attempts: [
          { result: 'failed', exitCode: 2, durationMs: 8_100 },
          { result: 'passed', exitCode: 0, durationMs: 7_600 },
        ],
        fixUpPasses: 1,
      },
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
  // The walk reads the texts as written for macOS; its own step shows them elsewhere.
  await context.addInitScript(() => {
    Object.defineProperty(navigator, 'platform', { value: 'MacIntel', configurable: true });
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
    void (dialogAnswer ? dialog.accept() : dialog.dismiss());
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
    assert.match(html, /<div id="root"><main class="center"><p class="muted">Opening zun\.velto…<\/p><\/main><\/div>/);
    assert.match(html, /<script type="module" crossorigin src="\.\/assets\/[^"]+\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\.\/assets\/[^"]+\.css">/);
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
  });

  it('paints its opening line before the scripts arrive, then replaces it', async () => {
    // A page of its own whose scripts are held back until the line has been seen.
    const early = await context.newPage();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await early.route('**/assets/*.js', async (route) => {
      await held;
      await route.continue();
    });
    try {
      await early.goto(siteUrl, { waitUntil: 'commit' });
      await early.getByText('Opening zun.velto…').waitFor();
      assert.equal(
        await early.$eval('.center', (element) => getComputedStyle(element).getPropertyValue('background-color')),
        'rgb(245, 255, 61)',
      );
      release();
      await early.getByRole('button', { name: 'Sign in with GitHub' }).waitFor();
      assert.equal(await early.getByText('Opening zun.velto…').count(), 0);
    } finally {
      release();
      await early.close();
    }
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
    await page.locator('.setup-status.ready').waitFor();
    assert.match(await page.getByRole('status').textContent(), /^zun\.velto is connected and a test run was sent—check your phone\./);
    const installs = (await double(() => window.__ZUN_SHELL_DOUBLE__.calls))
      .filter((call) => call.command === 'install_agent_integration')
      .map((call) => call.args.key);
    assert.deepEqual(installs, [null, service.state.activeKey]);
    assert.deepEqual(service.state.testRuns, [service.state.activeKey]);
    assert.equal(await css('.setup-status.ready', 'background-color'), 'rgb(220, 235, 220)');
  });

  it('shows whether each coding client can run, with the cause when it cannot', async () => {
    const clients = page.getByRole('group', { name: 'Coding clients on this Mac' });
    await clients.getByText('Ready', { exact: true }).first().waitFor();
    assert.equal(await clients.locator('.client-status.ready').count(), 2);
    assert.equal(await css('.client-status.ready', 'background-color'), 'rgb(220, 235, 220)');

    await double(() => {
      window.__ZUN_SHELL_DOUBLE__.readiness.codex = {
        ready: false,
        message: 'Codex could not be checked: its help command failed.',
        program: '/usr/local/bin/codex',
        detail: 'error: unexpected argument --help found\nUsage: codex [OPTIONS]',
      };
    });
    await clients.getByRole('button', { name: 'Check clients again' }).click();
    await clients.getByText('Not ready').waitFor();
    assert.equal(await clients.locator('.client-detail').textContent(), 'error: unexpected argument --help found\nUsage: codex [OPTIONS]');
    assert.equal(await css('.client-message', 'color'), 'rgb(163, 45, 45)');
    assert.equal(await pageOverflows(), false);
    await page.locator('.setup-section').screenshot({ path: join(artifacts, 'readiness-light.png') });
  });

  it('a client that cannot run keeps Go ZUN off with the reason beside it, and creates no session at the service', async () => {
    await page.getByRole('button', { name: 'Codex' }).click();
    const go = page.getByRole('button', { name: 'Go ZUN →' });
    assert.equal(await go.isDisabled(), true);
    assert.equal(await page.locator('.go-refusal').textContent(), 'Codex could not be checked: its help command failed.');
    assert.equal(await css('.go-refusal', 'color'), 'rgb(163, 45, 45)');

    // A help command that could not run at all is not "too old".
    await double(() => {
      window.__ZUN_SHELL_DOUBLE__.readiness.codex = {
        ready: false,
        message: 'Codex is too old for the fixed ZUN safety profile. Update it and try again.',
        program: '/usr/local/bin/codex',
        detail: null,
        runnable: false,
        error: "env: 'node': No such file or directory",
      };
    });
    await page.getByRole('button', { name: 'Check clients again' }).click();
    const reason = "Codex could not be run: env: 'node': No such file or directory";
    await page.locator('.client-message', { hasText: reason }).waitFor();
    await page.locator('.go-refusal', { hasText: reason }).waitFor();
    assert.equal(await go.isDisabled(), true);
    assert.equal(await pageOverflows(), false);
    await shotOf('.launch-card', 'go-blocked-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shotOf('.launch-card', 'go-blocked-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shot('go-blocked-dark-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(service.state.sessions.length, 0);
    assert.deepEqual(await double(() => window.__ZUN_SHELL_DOUBLE__.questions), []);
    assert.equal(lastDialog, null);
    await double(() => {
      window.__ZUN_SHELL_DOUBLE__.readiness.codex = { ready: true, message: null, program: '/usr/local/bin/codex', detail: null, runnable: true, error: null };
    });
    await page.getByRole('button', { name: 'Check clients again' }).click();
    await page.locator('.client-status.not-ready').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Claude Code' }).click();
  });

  it('chooses the checkout folder for the watched repository', async () => {
    await double((folder) => {
      window.__ZUN_SHELL_DOUBLE__.nextFolder = folder;
      window.__ZUN_SHELL_DOUBLE__.remotes[folder] = 'git@github.com:Octo/Demo.git';
    }, FOLDER);
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await page.getByTitle(FOLDER).waitFor();
    const stored = await page.evaluate(() => localStorage.getItem('zun.velto.workspaces'));
    assert.deepEqual(JSON.parse(stored), { 'octo/demo': FOLDER });
  });

  it('keeps a check command for the repository under its own key', async () => {
    const field = page.getByRole('textbox', { name: 'Check command for octo/demo' });
    assert.equal(await field.inputValue(), '');
    await field.fill('npm test');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zun.velto.workspace-checks'))), { 'octo/demo': 'npm test' });
    // The folders keep their key and format.
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zun.velto.workspaces'))), { 'octo/demo': FOLDER });
    assert.equal(await css('.repo-check-command', 'font-family'), 'ui-monospace, SFMono-Regular, Menlo, monospace');
    assert.equal(await pageOverflows(), false);
    await shotOf('.repos-section', 'workspace-check-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shotOf('.repos-section', 'workspace-check-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shotOf('.repos-section', 'workspace-check-dark-640.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shotOf('.repos-section', 'workspace-check-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
  });

  it('keeps "Checking…" inside the main button column while the question is open', async () => {
    await double(() => {
      window.__ZUN_SHELL_DOUBLE__.holdQuestions = true;
    });
    await page.getByRole('button', { name: 'Go ZUN →' }).click();
    await page.waitForFunction(() => window.__ZUN_SHELL_DOUBLE__.questions.length === 1);
    const checking = page.getByRole('button', { name: 'Checking…' });
    for (const width of [900, 700, 640]) {
      await page.setViewportSize({ width, height: 900 });
      const fits = await checking.evaluate((button) => button.scrollWidth <= button.clientWidth);
      assert.equal(fits, true, `"Checking…" fits its column at ${width} px`);
      assert.equal(await pageOverflows(), false, `no horizontal scrolling at ${width} px`);
    }
    await shot('checking-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
    // The client picker and the time limit cannot change under a start being checked.
    assert.equal(await page.getByRole('button', { name: 'Codex' }).isDisabled(), true);
    assert.equal(await page.getByRole('checkbox', { name: 'Stop an agent after' }).isDisabled(), true);
    await double(() => {
      window.__ZUN_SHELL_DOUBLE__.holdQuestions = false;
      window.__ZUN_SHELL_DOUBLE__.answerQuestion(false);
    });
    await page.getByRole('button', { name: 'Go ZUN →' }).waitFor();
    assert.equal(service.state.sessions.length, 0);
  });

  it('remembers an agent time limit', async () => {
    const limit = page.getByRole('checkbox', { name: 'Stop an agent after' });
    const minutes = page.getByRole('textbox', { name: 'Minutes' });
    assert.equal(await limit.isChecked(), false);
    assert.equal(await minutes.isDisabled(), true);
    await limit.check();
    await minutes.fill('0');
    assert.equal(await minutes.getAttribute('aria-invalid'), 'true');
    assert.equal(await css('.time-limit-minutes', 'border-top-color'), 'rgb(163, 45, 45)');
    await minutes.fill('20');
    assert.equal(await page.evaluate(() => localStorage.getItem('zun.velto.agent-time-limit')), '20');
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'time-limit-light.png') });
  });

  it('remembers a session budget', async () => {
    const budget = page.getByRole('checkbox', { name: 'Stop the session after' });
    const amount = page.getByRole('textbox', { name: 'Budget' });
    const unit = page.getByRole('combobox', { name: 'Budget unit' });
    assert.equal(await budget.isChecked(), false);
    assert.equal(await amount.isDisabled(), true);
    await budget.check();
    await unit.selectOption('usd');
    await amount.fill('2.505');
    assert.equal(await amount.getAttribute('aria-invalid'), 'true');
    assert.equal(await page.getByText('Dollars above 0, at most two decimals.').isVisible(), true);
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'session-budget-invalid-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });
    await unit.selectOption('tokens');
    await amount.fill('2');
    assert.equal(await amount.getAttribute('aria-invalid'), 'false');
    assert.equal(await page.evaluate(() => localStorage.getItem('zun.velto.session-budget')), '{"tokens":2000000}');
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'session-budget-light.png') });
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'session-budget-light-640.png') });
    await page.setViewportSize({ width: 900, height: 900 });
  });

  it('remembers the wait for zun.velto, and an invalid one keeps Go from starting', async () => {
    const minutes = page.getByRole('textbox', { name: 'Wait for zun.velto up to' });
    const row = page.getByRole('group', { name: 'Wait for zun.velto' });
    assert.equal(await minutes.inputValue(), '30');
    assert.equal(await row.textContent(), 'Wait for zun.velto up tominutes when it is out of reach0: fail at once');
    assert.equal(await page.evaluate(() => localStorage.getItem('zun.velto.service-wait')), null);
    await minutes.fill('1441');
    assert.equal(await minutes.getAttribute('aria-invalid'), 'true');
    assert.equal(await row.getByText('Whole minutes from 0 to 1440.').isVisible(), true);
    assert.equal(await css('.service-wait .time-limit-minutes', 'border-top-color'), 'rgb(163, 45, 45)');
    await page.getByRole('button', { name: 'Go ZUN →' }).click();
    await page.locator('.go-refusal', { hasText: 'Enter whole minutes from 0 to 1440 to wait for zun.velto when it is out of reach.' }).waitFor();
    assert.equal(service.state.sessions.length, 0);
    assert.equal(lastDialog, null);
    assert.equal(await pageOverflows(), false);
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'service-wait-invalid-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await css('.service-wait .time-limit-minutes', 'border-top-color'), 'rgb(247, 193, 193)');
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'service-wait-invalid-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });

    await minutes.fill('0');
    assert.equal(await minutes.getAttribute('aria-invalid'), 'false');
    assert.equal(await page.evaluate(() => localStorage.getItem('zun.velto.service-wait')), '0');
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'service-wait-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'service-wait-dark.png') });
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'service-wait-dark-640.png') });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.locator('.launch-card').screenshot({ path: join(artifacts, 'service-wait-light-640.png') });
    await page.setViewportSize({ width: 900, height: 900 });
    // Back at the default, the start input goes without it (checked in the next step).
    await minutes.fill('30');
    assert.equal(await page.evaluate(() => localStorage.getItem('zun.velto.service-wait')), '30');
  });

  it('goes ZUN with the agent time limit', async () => {
    await page.getByRole('button', { name: 'Go ZUN →' }).click();
    const running = page.getByRole('button', { name: 'ZUN ON' });
    await running.waitFor();
    assert.equal(
      lastDialog,
      [
        'Start 2 ready issues with Claude Code? zun.velto will work oldest-first, one at a time, until the queue is empty.',
        '',
        'Agent time limit: 20 min',
        'Session budget: 2M tokens',
        'Usage-limit wait: up to 12 h',
        'Wait for zun.velto: up to 30 min',
      ].join('\n'),
    );
    const [start] = (await double(() => window.__ZUN_SHELL_DOUBLE__.calls)).filter((c) => c.command === 'start_zun_supervisor');
    assert.deepEqual(start.args, {
      input: {
        sessionId: 'zs-1',
        agent: 'claude',
        apiUrl: service.url,
        apiKey: service.state.activeKey,
        workspaces: { 'octo/demo': FOLDER },
        agentTimeLimitSeconds: 1200,
        checks: { 'octo/demo': 'npm test' },
        budget: { tokens: 2000000 },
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
  });

  it('follows the running session: issue, step, elapsed times, finished issues and the agent output', async () => {
    await double(() => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString().replace(/\.\d+Z$/, 'Z');
      shell.snapshot = {
        ...shell.snapshot,
        currentIssue: 'octo/demo#12',
        message: 'Claude Code is working on octo/demo#12.',
        completedCount: 1,
        items: [
          { issueId: 'octo/demo#7', title: 'Settings page forgets the theme', status: 'done', issueUrl: 'https://github.com/octo/demo/issues/7', pullRequestUrl: 'https://github.com/octo/demo/pull/30' },
          { issueId: 'octo/demo#12', title: 'Empty list crashes the overview', status: 'running', issueUrl: 'https://github.com/octo/demo/issues/12', pullRequestUrl: null },
        ],
      };
      shell.progress = {
        sessionId: 'zs-1',
        step: 'agent',
        issueId: 'octo/demo#12',
        issueTitle: 'Empty list crashes the overview',
        issueStartedAt: minutesAgo(3),
        sessionStartedAt: minutesAgo(41),
        agentTimeLimitSeconds: 1200,
        stopRequested: null,
        notice: 'This Mac may go to sleep during the session: no sleep inhibitor is available here.',
      };
      const text = Array.from({ length: 40 }, (_, i) => `[agent] step ${i + 1}: reading src/overview/list.ts`).join('\n');
      // The journal records the running session from its start.
      shell.journal.push({
        sessionId: 'zs-1',
        agent: 'claude',
        startedAt: shell.progress.sessionStartedAt,
        endedAt: null,
        phase: 'running',
        message: null,
        completedCount: 1,
        failedCount: 0,
        needsInputCount: 0,
        interrupted: false,
        items: [],
      });
      shell.logs['zs-1 octo/demo#12'] = { text, path: '/data/logs/zs-1/octo-demo-12.log', size: text.length, truncated: false };
    });
    const progress = page.getByRole('region', { name: 'Session progress' });
    await progress.getByRole('heading', { name: 'Empty list crashes the overview' }).waitFor({ timeout: 15_000 });
    await progress.getByText('Agent working').waitFor();
    // This window started the session with two ready issues.
    assert.equal(await progress.locator('.progress-position').textContent(), 'issue 2 of 2');
    assert.match(await progress.locator('.progress-times').textContent(), /^This issue 3:\d\d · Session 41:\d\d · Agents stop after 20 min · Budget 2M tokens$/);
    assert.deepEqual(await progress.locator('.progress-item').allTextContents(), ['octo/demo#7Settings page forgets the themeDone']);
    await progress.getByText('[agent] step 40: reading src/overview/list.ts').waitFor();
    assert.equal(await progress.locator('.output-tail li').count(), 20);
    assert.equal(await css('.step-chip', 'background-color'), 'rgb(245, 255, 61)');
    assert.equal(await css('.output-tail', 'font-family'), 'ui-monospace, SFMono-Regular, Menlo, monospace');
    assert.equal(await pageOverflows(), false);
    await shot('running-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await css('.output-tail', 'border-top-color'), 'rgb(236, 246, 63)');
    await shot('running-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shot('running-dark-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('puts the running view first under the header, with the agent’s actions, usage and check', async () => {
    await double(() => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      shell.progress = {
        ...shell.progress,
        notice: null,
        actions: [
          'Read src/overview/list.ts',
          'Read src/overview/list.test.ts',
          'Edited src/overview/list.ts',
          'Ran `npm test -- overview`',
          'The empty list now renders an empty state; running the whole suite next.',
        ],
        usage: '9 turns · 31k tokens · $0.27',
        checking: 'npm test',
      };
    });
    const progress = page.getByRole('region', { name: 'Session progress' });
    await progress.getByText('Checking:').waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'ZUN session running');
    assert.equal(await page.evaluate(() => document.querySelector('.app-header').nextElementSibling.getAttribute('aria-label')), 'Session progress');
    // At the default window size the view starts within the first screen.
    assert.ok((await progress.boundingBox()).y < 300);
    const actions = progress.getByRole('list', { name: "The agent's recent actions, newest last" });
    assert.equal(await actions.locator('li').count(), 5);
    assert.equal(await actions.locator('li').last().textContent(), 'The empty list now renders an empty state; running the whole suite next.');
    assert.match(await progress.locator('.progress-times').textContent(), / · 9 turns · 31k tokens · \$0\.27$/);
    assert.equal(await progress.locator('.progress-checking').textContent(), 'Checking: npm test');
    assert.equal(await css('.progress-actions', 'font-family'), 'ui-monospace, SFMono-Regular, Menlo, monospace');
    assert.equal(await pageOverflows(), false);
    await shot('running-actions-light.png');
    // The chip follows the step: the checks run now.
    assert.equal(await progress.locator('.step-chip').textContent(), 'Checking');

    // The budget and what the session used of it; the output as a transcript.
    await double(() => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      shell.progress = { ...shell.progress, budget: { tokens: 2_000_000 }, spent: { tokens: 570_000, usd: 1.9 } };
      const events = [
        { type: 'system', subtype: 'init' },
        { type: 'assistant', message: { id: 'm1', content: [{ type: 'text', text: 'The overview crashes on an empty list; I will add an empty state.' }] } },
        { type: 'assistant', message: { id: 'm2', content: [{ type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'npm test -- overview --reporter=dot' } }] } },
        { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', is_error: true, content: 'FAIL overview.test.ts\n  ✕ renders an empty state\n  expected 0 rows\n  received undefined\n  at list.ts:12\n  at run' }] } },
        { type: 'assistant', message: { id: 'm3', content: [{ type: 'tool_use', id: 't2', name: 'Edit', input: { file_path: 'src/overview/list.ts' } }] } },
        { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't2', content: 'The file src/overview/list.ts has been updated.' }] } },
      ];
      const text = events.map((event) => JSON.stringify(event)).join('\n') + '\n';
      shell.logs['zs-1 octo/demo#12'] = { text, path: '/data/logs/zs-1/octo-demo-12.log', size: text.length, truncated: false };
    });
    await progress.locator('.progress-times', { hasText: 'Budget 2M tokens · 570k used' }).waitFor({ timeout: 15_000 });
    const transcript = progress.getByRole('list', { name: "The end of the agent's transcript" });
    await transcript.locator('.transcript-tool', { hasText: 'Ran `npm test -- overview --reporter=dot`' }).waitFor({ timeout: 15_000 });
    assert.deepEqual(await transcript.locator('li').evaluateAll((items) => items.map((item) => item.className)), [
      'transcript-message',
      'transcript-tool',
      'transcript-error',
      'transcript-tool',
      'transcript-output',
    ]);
    assert.match(await transcript.locator('.transcript-error').textContent(), /^ErrorFAIL overview\.test\.ts\n.*\n.*\n.*\n… 2 more lines$/);
    assert.equal(await transcript.getByText('{"type"', { exact: false }).count(), 0);
    assert.equal(await pageOverflows(), false);
    await shotOf('.progress-card', 'running-transcript-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shotOf('.progress-card', 'running-transcript-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shot('running-transcript-dark-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });
    // The raw log is one click away.
    await progress.getByRole('button', { name: 'View raw log' }).click();
    await progress.getByRole('region', { name: 'Agent log of octo/demo#12' }).locator('.log-text').waitFor();
    await shotOf('.progress-card', 'running-raw-log-light.png');
    await progress.getByRole('button', { name: 'Close log' }).click();

    // The issue fails its checks and the next one starts: its reason is shown at once.
    const reason = 'The agent reported DONE, but the checks `npm test` failed (exit 1). Its worktree was preserved.';
    await double((reasonText) => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      const [first, second] = shell.snapshot.items;
      shell.snapshot = {
        ...shell.snapshot,
        currentIssue: 'octo/demo#1504',
        failedCount: 1,
        items: [
          first,
          { ...second, status: 'failed' },
          { issueId: 'octo/demo#1504', title: 'Which date format?', status: 'running', issueUrl: 'https://github.com/octo/demo/issues/1504', pullRequestUrl: null },
        ],
      };
      const record = shell.journal.find((r) => r.sessionId === 'zs-1');
      record.items = [
        { issueId: 'octo/demo#12', repo: 'octo/demo', number: 12, title: second.title, issueUrl: second.issueUrl, status: 'failed', report: null, outcomeLine: reasonText, branch: null, worktreePath: null, worktreeExists: true, logPath: null, logIncomplete: false, pullRequestUrl: null, startedAt: shell.progress.issueStartedAt, endedAt: null },
      ];
      shell.progress = { ...shell.progress, issueId: 'octo/demo#1504', issueTitle: 'Which date format?', actions: ['Read src/export/dates.ts'], usage: '1 turn · 4k tokens', checking: null };
    }, reason);
    await progress.getByText(reason).waitFor({ timeout: 15_000 });
    // The progress is read on its own beat: the next issue's, without a check running.
    await progress.getByRole('heading', { name: 'Which date format?' }).waitFor({ timeout: 15_000 });
    await progress.locator('.progress-checking').waitFor({ state: 'detached', timeout: 15_000 });
    assert.equal(await css('.progress-item-reason', 'color'), 'rgb(163, 45, 45)');
    // A third issue in a queue of two: the size is no longer known.
    assert.equal(await progress.locator('.progress-position').count(), 0);
    await shot('running-failed-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('running-failed-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shot('running-failed-dark-640.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shot('running-failed-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });

    // Back to the session the rest of the walk finishes.
    await double(() => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      const [first, second] = shell.snapshot.items;
      shell.snapshot = { ...shell.snapshot, currentIssue: 'octo/demo#12', failedCount: 0, items: [first, { ...second, status: 'running' }] };
      shell.journal.find((r) => r.sessionId === 'zs-1').items = [];
      shell.progress = { ...shell.progress, issueId: 'octo/demo#12', issueTitle: 'Empty list crashes the overview', actions: [], usage: null };
    });
    await progress.getByRole('heading', { name: 'Empty list crashes the overview' }).waitFor({ timeout: 15_000 });
  });

  it('shows the issue waiting for a usage limit to reset: reason, reset, countdown and the stop buttons', async () => {
    const progress = page.getByRole('region', { name: 'Session progress' });
    const clock = (at) => new Date(at).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    const wait = await double(() => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      const at = (minutes) => new Date(Date.now() + minutes * 60_000).toISOString().replace(/\.\d+Z$/, 'Z');
      const until = at(72);
      shell.progress = {
        ...shell.progress,
        wait: {
          reason: 'usage_limit',
          agent: 'Claude Code',
          since: at(-3),
          until,
          resetsAt: at(70),
          message: `Waiting for the Claude Code usage limit to reset at ${new Date(until).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })} (local time)`,
        },
      };
      return shell.progress.wait;
    });
    const notice = progress.getByRole('status', { name: "Waiting for the agent's service" });
    await notice.getByText('Claude Code hit its usage limit').waitFor({ timeout: 15_000 });
    await progress.getByText('Waiting: usage limit', { exact: true }).waitFor();
    assert.equal(await notice.locator('.agent-wait-message').textContent(), wait.message);
    assert.deepEqual(await notice.locator('dd').allTextContents().then((texts) => texts.slice(0, 2)), [clock(wait.resetsAt), clock(wait.until)]);
    assert.match(await notice.locator('.agent-wait-countdown').textContent(), /^1:(11|12):\d\d$/);
    assert.equal(await progress.getByRole('button', { name: 'Stop after this issue' }).isEnabled(), true);
    assert.equal(await progress.getByRole('button', { name: 'Stop now' }).isEnabled(), true);
    assert.equal(await pageOverflows(), false);
    await shot('waiting-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('waiting-dark.png');
    await shotOf('.agent-wait', 'waiting-notice-dark.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shot('waiting-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
    // The wait over, the agent works again.
    await double(() => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      shell.progress = { ...shell.progress, wait: null };
    });
    await progress.getByText('Agent working').waitFor({ timeout: 15_000 });
    assert.equal(await notice.count(), 0);
  });

  it('shows zun.velto out of reach: since when, the next try counting down, the error one click away, the stop buttons in place', async () => {
    const progress = page.getByRole('region', { name: 'Session progress' });
    const clock = (at) => new Date(at).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    const stopButtons = () =>
      page.$$eval('.progress-controls button', (buttons) => buttons.map((button) => JSON.stringify(button.getBoundingClientRect())));
    const before = await stopButtons();
    const lastError = "Could not reach zun.velto: Failed to connect to 127.0.0.1 port 8787 after 0 ms: Couldn't connect to server";
    // The session's requests go unanswered: the back end names the outage in its progress.
    const retryIn = (seconds) =>
      double((s) => {
        const shell = window.__ZUN_SHELL_DOUBLE__;
        shell.progress = { ...shell.progress, outage: { ...shell.progress.outage, retryAt: new Date(Date.now() + s * 1000).toISOString() } };
      }, seconds);
    const outage = await double((error) => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      const since = new Date(Date.now() - 90_000).toISOString().replace(/\.\d+Z$/, 'Z');
      shell.progress = {
        ...shell.progress,
        outage: { since, retryAt: new Date(Date.now() + 40_000).toISOString(), lastError: error, repeated: 4, message: 'zun.velto is out of reach' },
      };
      return shell.progress.outage;
    }, lastError);
    const notice = progress.getByRole('status', { name: 'Waiting for zun.velto' });
    const line = notice.locator('.service-outage-line');
    await line.waitFor({ timeout: 15_000 });
    const lead = `zun.velto is out of reach since ${clock(outage.since)} — trying again `;
    const first = await line.textContent();
    assert.match(first, new RegExp(`^${lead}in (3\\d|40) s$`));
    // Counted down once a second.
    await page.waitForFunction((shown) => document.querySelector('.service-outage-line').textContent !== shown, first);
    assert.deepEqual(await stopButtons(), before, 'the stop buttons stay where they were');
    assert.equal(await progress.getByRole('button', { name: 'Stop after this issue' }).isEnabled(), true);
    assert.equal(await progress.getByRole('button', { name: 'Stop now' }).isEnabled(), true);
    assert.equal(await css('.service-outage', 'border-left-color'), 'rgb(163, 45, 45)');
    assert.equal(await pageOverflows(), false);

    // The error is one click away.
    const toggle = notice.getByRole('button', { name: 'Show the error' });
    const error = notice.locator('.service-outage-error');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await error.isVisible(), false);
    await shot('service-outage-light.png');
    await toggle.click();
    assert.equal(await notice.getByRole('button', { name: 'Hide the error' }).getAttribute('aria-expanded'), 'true');
    assert.equal(await error.textContent(), lastError);
    assert.equal(await error.isVisible(), true);
    await shotOf('.service-outage', 'service-outage-error-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await css('.service-outage', 'border-left-color'), 'rgb(247, 193, 193)');
    assert.equal(await css('.service-outage-error', 'color'), 'rgb(170, 168, 159)');
    await shot('service-outage-dark.png');
    await shotOf('.service-outage', 'service-outage-error-dark.png');
    await notice.getByRole('button', { name: 'Hide the error' }).click();
    assert.equal(await error.isVisible(), false);

    // The notice keeps its height whatever the countdown says, in a narrow window too.
    for (const width of [900, 640]) {
      await page.setViewportSize({ width, height: 900 });
      const heights = [];
      for (const [seconds, said] of [[100, 'in 2 min'], [-1, 'now'], [9, /^in \d s$/]]) {
        await retryIn(seconds);
        await page.waitForFunction(
          ([pattern, text]) => {
            const shown = document.querySelector('.service-outage-retry').textContent;
            return text === null ? new RegExp(pattern).test(shown) : shown === text;
          },
          typeof said === 'string' ? [null, said] : [said.source, null],
          { timeout: 15_000 },
        );
        heights.push(await notice.evaluate((element) => element.getBoundingClientRect().height));
      }
      assert.equal(new Set(heights).size, 1, `notice heights at ${width} px: ${heights.join(', ')}`);
      assert.equal(await pageOverflows(), false);
    }
    await retryIn(40);
    await line.getByText(/in \d+ s$/).waitFor({ timeout: 15_000 });
    await shot('service-outage-dark-640.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shot('service-outage-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });

    // The service answers again: the notice goes.
    await double(() => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      shell.progress = { ...shell.progress, outage: null };
    });
    await notice.waitFor({ state: 'detached', timeout: 15_000 });
    assert.deepEqual(await stopButtons(), before);
  });

  it('asks before signing out while the session runs, and stays signed in when declined', async () => {
    const asked = await double(() => window.__ZUN_SHELL_DOUBLE__.questions.length);
    dialogAnswer = false;
    try {
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.waitForFunction((before) => window.__ZUN_SHELL_DOUBLE__.questions.length > before, asked);
    } finally {
      dialogAnswer = true;
    }
    assert.equal(lastDialog, 'Sign out while the ZUN session runs? The session keeps running and reporting on this Mac.');
    assert.equal(await page.getByRole('heading', { name: 'ZUN session running' }).isVisible(), true);
    assert.ok(!service.requests.some((request) => request.path === '/auth/v1/logout'));
  });

  it('stops after this issue, then stops now after a confirmation', async () => {
    const progress = page.getByRole('region', { name: 'Session progress' });
    await progress.getByRole('button', { name: 'Stop after this issue' }).click();
    await progress.getByText('The session stops after this issue.').waitFor();
    assert.equal(await progress.getByRole('button', { name: 'Stop after this issue' }).isDisabled(), true);
    await progress.getByRole('button', { name: 'Stop now' }).click();
    await progress.getByText('Stopping the session now…').waitFor();
    assert.equal(
      lastDialog,
      'Stop the ZUN session now? The running agent is ended; if it is still working, its issue is reported as failed, and its worktree is kept on this Mac.',
    );
    assert.deepEqual((await calls('stop_zun_supervisor')).map((call) => call.args), [{ when: 'after-issue' }, { when: 'now' }]);
    assert.equal(await progress.getByRole('button', { name: 'Stop now' }).isDisabled(), true);
  });

  it('shows the finished report', async () => {
    await double((record) => {
      const shell = window.__ZUN_SHELL_DOUBLE__;
      shell.journal = [...shell.journal.filter((r) => r.sessionId !== record.sessionId), record];
    }, FIRST_SESSION);
    await double(() =>
      window.__ZUN_SHELL_DOUBLE__.finishSession({
        phase: 'done',
        message: 'The ready queue is empty.',
        completedCount: 1,
        needsInputCount: 1,
        items: [
          { issueId: 'octo/demo#12', title: 'Empty list crashes the overview', status: 'done', issueUrl: 'https://github.com/octo/demo/issues/12', pullRequestUrl: 'https://github.com/octo/demo/pull/31' },
          { issueId: 'octo/demo#1504', title: 'Which date format?', status: 'needs_input', issueUrl: 'https://github.com/octo/demo/issues/1504', pullRequestUrl: null },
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
    assert.deepEqual(opened, ['https://github.com/octo/demo/pull/31', 'https://github.com/octo/demo/issues/1504']);
    // The titles share one column, whatever the length of the issue ids.
    const titleLefts = await page.$$eval('.session-report .session-item-title', (titles) => titles.map((title) => title.getBoundingClientRect().left));
    assert.equal(titleLefts.length, 2);
    assert.equal(new Set(titleLefts).size, 1, `title columns ${titleLefts.join(', ')}`);
    assert.equal(await page.getByRole('region', { name: 'Session progress' }).count(), 0);
    const done = page.locator('.session-report .session-item').first();
    await done.locator('.session-item-usage').waitFor();
    assert.equal(await done.locator('.session-item-check').textContent(), 'Checks passed: `npm test` (42 s)');
    assert.equal(await done.locator('.session-item-usage').textContent(), '12 turns · 38k tokens · $0.41');
    assert.equal(await page.locator('.session-report .session-item').nth(1).locator('.session-item-usage').count(), 0);
    await shot('report-light.png');
  });

  it('answers a needs-input issue’s question: Answer…, Save answer, Edit, Withdraw; light, dark and at 640 px', async () => {
    const row = page.locator('.session-report .session-item').nth(1);
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
    // The question is under the row, the whole report one click away.
    assert.equal(await row.locator('.session-item-outcome').textContent(), FIRST_SESSION.items[1].outcomeLine);
    assert.equal(await row.getByRole('button', { name: 'View log of octo/demo#1504' }).count(), 1);
    await row.getByRole('button', { name: 'Answer the question of octo/demo#1504' }).click();
    const field = row.getByRole('textbox', { name: 'Your answer to octo/demo#1504' });
    await field.waitFor();
    assert.equal(await field.evaluate((element) => element === document.activeElement), true);

    // A refusal stands beside the field, in the error colour.
    await row.getByRole('button', { name: 'Save answer' }).click();
    await row.locator('.answer-error', { hasText: 'Write an answer first.' }).waitFor();
    assert.equal(await css('.answer-error', 'color'), 'rgb(163, 45, 45)');
    assert.equal(await css('.answer-text', 'border-top-color'), 'rgb(163, 45, 45)');
    await shotOf('.session-report', 'answer-refused-light.png');

    // Keyboard only: write, Tab to Save answer, Enter.
    await field.focus();
    await page.keyboard.type('Use ISO 8601 dates in the export; the user’s locale only on screen.');
    assert.equal(await row.locator('.answer-error').count(), 0);
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Save answer');
    assert.equal(await css('.answer-form button[type="submit"]', 'outline-width'), '3px');
    await page.keyboard.press('Enter');
    await row.locator('.answer-saved').waitFor();
    assert.equal(await row.locator('.answer-saved').textContent(), 'Answered: Use ISO 8601 dates in the export; the user’s locale only on screen.');
    assert.equal(await focused(), 'Edit the answer to octo/demo#1504');
    assert.deepEqual((await calls('save_zun_answer')).map((c) => c.args), [
      { sessionId: 'zs-1', issueId: 'octo/demo#1504', text: '' },
      { sessionId: 'zs-1', issueId: 'octo/demo#1504', text: 'Use ISO 8601 dates in the export; the user’s locale only on screen.' },
    ]);
    // An answer waits: the launch card offers to finish it.
    const finish = page.getByRole('button', { name: 'Finish answered issues' });
    await finish.waitFor();
    assert.equal(await finish.isEnabled(), true);
    assert.equal(await pageOverflows(), false);
    await shotOf('.session-report', 'answer-saved-light.png');
    // Keyboard: Tab from Go ZUN reaches it, with the focus ring inside its column.
    await page.getByRole('button', { name: 'Go ZUN →' }).focus();
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Finish answered issues');
    assert.equal(await css('.finish-answered', 'outline-width'), '3px');
    await shotOf('.launch-card', 'answer-finish-light.png');
    await row.getByRole('button', { name: 'Edit the answer to octo/demo#1504' }).focus();

    // Edit: the saved text, counted once it is over 7,000 characters.
    await row.getByRole('button', { name: 'Edit the answer to octo/demo#1504' }).click();
    assert.equal(await field.inputValue(), 'Use ISO 8601 dates in the export; the user’s locale only on screen.');
    await field.fill(`${'Dates follow ISO 8601 in every export. '.repeat(200)}`);
    await row.locator('.answer-count', { hasText: '7,800 of 8,000 characters' }).waitFor();
    assert.equal(await css('.answer-count', 'color'), 'rgb(105, 104, 97)');
    await field.fill(`${'Dates follow ISO 8601 in every export. '.repeat(210)}`);
    await row.locator('.answer-count.over', { hasText: '8,190 of 8,000 characters' }).waitFor();
    assert.equal(await css('.answer-count', 'color'), 'rgb(163, 45, 45)');
    await shotOf('.session-report', 'answer-edit-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await css('.answer-count', 'color'), 'rgb(247, 193, 193)');
    await shotOf('.session-report', 'answer-edit-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shotOf('.session-report', 'answer-edit-dark-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
    await row.getByRole('button', { name: 'Save answer' }).click();
    await row.locator('.answer-error', { hasText: 'An answer can be at most 8,000 characters; this one has 8,190.' }).waitFor();
    await field.fill('Use ISO 8601 dates in the export and in the file names.');
    await row.getByRole('button', { name: 'Save answer' }).click();
    await row.locator('.answer-saved', { hasText: 'Answered: Use ISO 8601 dates in the export and in the file names.' }).waitFor();
    await shotOf('.session-report', 'answer-saved-dark.png');
    await shotOf('.launch-card', 'answer-finish-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shot('answer-saved-dark-640.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shot('answer-saved-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });

    // Withdraw asks nothing; Answer… comes back with the focus, and the launch card's button goes.
    const asked = (await double(() => window.__ZUN_SHELL_DOUBLE__.questions)).length;
    await row.getByRole('button', { name: 'Withdraw the answer to octo/demo#1504' }).click();
    await row.getByRole('button', { name: 'Answer the question of octo/demo#1504' }).waitFor();
    assert.equal(await focused(), 'Answer the question of octo/demo#1504');
    await finish.waitFor({ state: 'detached' });
    assert.equal(await row.locator('.answer-saved').count(), 0);
    assert.deepEqual(await double(() => window.__ZUN_SHELL_DOUBLE__.answers), []);
    assert.equal((await double(() => window.__ZUN_SHELL_DOUBLE__.questions)).length, asked);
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

    // At 640 px a long folder path is cut in the middle: the folder's own name stays.
    await page.setViewportSize({ width: 640, height: 900 });
    const path = await page.$eval('.repo-path', (element) => {
      const box = element.getBoundingClientRect();
      const head = element.querySelector('.path-head');
      const tail = element.querySelector('.path-tail');
      const tailBox = tail.getBoundingClientRect();
      return {
        headCut: head.scrollWidth > head.clientWidth,
        tailWhole: tail.scrollWidth <= tail.clientWidth,
        tailInside: tailBox.right <= box.right + 0.5 && tailBox.left >= box.left,
        tail: tail.textContent,
      };
    });
    assert.deepEqual(path, { headCut: true, tailWhole: true, tailInside: true, tail: '/demo' });
    assert.equal(await pageOverflows(), false);
    await page.locator('.repos-section').screenshot({ path: join(artifacts, 'workspaces-light-640.png') });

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
    assert.equal(await rows.nth(0).locator('.session-item-check').textContent(), 'Checks passed: `make check` (8 s) after 1 fix-up pass');
    assert.equal(await css('.session-report .outcome-failed', 'color'), 'rgb(163, 45, 45)');
    assert.equal(await failed.locator('.session-item-duration').textContent(), '17 min 28 s');
    assert.equal(await css('.session-report .session-item-path', 'font-family'), 'ui-monospace, SFMono-Regular, Menlo, monospace');
    // A worktree that is gone has no path and no folder buttons.
    assert.equal(await rows.nth(2).locator('.session-item-path').count(), 0);
    // At 640 px the path stays on one line, cut in the middle; the folder's own name shows.
    await page.setViewportSize({ width: 640, height: 900 });
    const pathBox = await failed.locator('.session-item-path').evaluate((el) => ({
      height: el.getBoundingClientRect().height,
      line: parseFloat(getComputedStyle(el).fontSize) * 2,
      tail: el.querySelector('.path-tail')?.textContent ?? '',
      tailCut: (() => {
        const tail = el.querySelector('.path-tail');
        return tail ? tail.scrollWidth > tail.clientWidth : true;
      })(),
    }));
    assert.ok(pathBox.height < pathBox.line, `the path wraps: ${pathBox.height}px high`);
    assert.ok(FAILED_SESSION.items[1].worktreePath.endsWith(pathBox.tail));
    assert.equal(pathBox.tailCut, false);
    await shot('report-failed-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });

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
    assert.deepEqual(await rows.locator('.history-counts').allTextContents(), [
      '1 done · 2 failed · 0 need input · 2 turns · 54k tokens',
      '1 done · 0 failed · 1 need input · 12 turns · 38k tokens · $0.41',
    ]);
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

  it('lists kept worktrees with what they hold and weigh, light, dark and at 640 px', async () => {
    const hoursAgo = (h) => new Date(Date.now() - h * 3_600_000).toISOString();
    const kept = (fields) => ({
      sessionFolder: fields.path.split('/')[3],
      issueFolder: fields.path.split('/')[4],
      sessionId: null,
      issueId: null,
      repo: null,
      title: null,
      status: null,
      outcomeLine: null,
      checkout: FOLDER,
      running: false,
      changedFiles: 0,
      unpushedCommits: 0,
      holdsWork: false,
      workText: null,
      detailsError: null,
      ...fields,
    });
    await double(
      ({ worktrees }) => {
        const shell = window.__ZUN_SHELL_DOUBLE__;
        shell.keptWorktrees = worktrees;
        shell.gone = [{ checkout: '/home/dev/src/demo', path: '/data/worktrees/zs-0/octo-demo-issue-3', branch: 'zun/zs-0/octo-demo-issue-3' }];
        shell.measuringReads = 3;
      },
      {
        worktrees: [
          kept({
            path: FAILED_SESSION.items[1].worktreePath,
            issue: 'octo/demo#22',
            sessionId: 'zs-2',
            issueId: 'octo/demo#22',
            status: 'failed',
            outcomeLine: FAILED_REASON,
            branch: 'zun/zs-2/octo-demo-issue-22-with-a-rather-long-folder-name',
            lastChangedAt: hoursAgo(5),
            sizeBytes: 1_288_490_189,
            sizeText: '1.2 GB',
            changedFiles: 3,
            unpushedCommits: 2,
            holdsWork: true,
            workText: '3 changed files and 2 commits that are nowhere else',
          }),
          kept({
            path: '/data/worktrees/zs-1/octo-demo-issue-15',
            issue: 'octo/demo#1504',
            sessionId: 'zs-1',
            issueId: 'octo/demo#1504',
            status: 'needs_input',
            outcomeLine: 'Should the export use the user’s locale or ISO 8601 dates? Both appear in the code.',
            branch: 'zun/zs-1/octo-demo-issue-15',
            lastChangedAt: hoursAgo(30),
            sizeBytes: 14_680_064,
            sizeText: '14 MB',
          }),
          kept({
            path: '/data/worktrees/old-night/octo-demo-issue-9',
            issue: 'octo-demo-issue-9',
            branch: 'zun/old-night/octo-demo-issue-9',
            lastChangedAt: hoursAgo(24 * 12),
            sizeBytes: 4_194_304,
            sizeText: '4.0 MB',
          }),
        ],
      },
    );
    const section = page.getByRole('region', { name: 'Kept worktrees' });
    await section.getByRole('button', { name: 'Refresh kept worktrees' }).click();
    // Sizes come a moment later than the rest.
    await section.getByText('3 kept worktrees · measuring…').waitFor();
    assert.equal(await section.locator('.kept-meta').first().textContent(), 'Measuring… · changed 5 hours ago');
    await section.getByText('3 kept worktrees · 1.2 GB on disk').waitFor({ timeout: 15_000 });
    const rows = section.locator('.kept-row');
    assert.deepEqual(await rows.locator('.issue-id').allTextContents(), ['octo/demo#22', 'octo/demo#1504', 'octo-demo-issue-9']);
    assert.deepEqual(await rows.locator('.kept-marker').allTextContents(), ['Holds work', 'Nothing of its own', 'Nothing of its own']);
    assert.equal(
      await rows.first().locator('.kept-meta').textContent(),
      '1.2 GB · changed 5 hours ago · holds 3 changed files and 2 commits that are nowhere else',
    );
    assert.equal(await rows.nth(2).locator('.kept-meta').textContent(), '4.0 MB · changed 12 days ago');
    assert.equal(await section.locator('.kept-gone').textContent(), '1 registration in your checkouts points at a worktree folder that is gone; the next removal prunes it.');
    assert.equal(await css('.kept-marker.holds-work', 'color'), 'rgb(163, 45, 45)');
    await shotOf('.kept-section', 'kept-worktrees-light.png');

    // The report row's kept worktree leads to the section.
    await page.locator('.session-report .kept-link').first().click();
    await page.waitForFunction(() => {
      const box = document.getElementById('kept-worktrees').getBoundingClientRect();
      return box.top >= -1 && box.top < window.innerHeight / 2;
    });
    // The third issue's worktree is gone: its row says so.
    assert.equal(await page.locator('.session-report .session-item').nth(2).locator('.session-item-removed').textContent(), 'Worktree removed');

    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await css('.kept-row', 'border-top-color'), 'rgb(236, 246, 63)');
    await shotOf('.kept-section', 'kept-worktrees-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 640);
    assert.equal(await css('.kept-row', 'margin-left'), '136px');
    await shotOf('.kept-section', 'kept-worktrees-dark-640.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shotOf('.kept-section', 'kept-worktrees-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });

    // Removing asks first, says what would be lost, and names what it removed.
    dialogAnswer = false;
    await rows.first().getByRole('button', { name: 'Remove the worktree of octo/demo#22' }).click();
    await page.waitForFunction(() => window.__ZUN_SHELL_DOUBLE__.questions.length > 0);
    assert.equal(
      await double(() => window.__ZUN_SHELL_DOUBLE__.questions.at(-1)),
      'Remove the worktree of octo/demo#22? Its 3 changed files will be discarded. Its 2 commits that are nowhere else stay on its branch.',
    );
    assert.equal((await calls('remove_kept_worktree')).length, 0);
    dialogAnswer = true;
    await rows.first().getByRole('button', { name: 'Remove the worktree of octo/demo#22' }).click();
    await section
      .getByText(
        'Removed the worktree of octo/demo#22, discarding 3 changed files; its branch zun/zs-2/octo-demo-issue-22-with-a-rather-long-folder-name was kept: it holds 2 commits that are nowhere else.',
      )
      .waitFor();
    assert.deepEqual((await calls('remove_kept_worktree')).map((c) => c.args), [{ path: FAILED_SESSION.items[1].worktreePath, force: true }]);

    await section.getByRole('button', { name: 'Remove all that hold nothing' }).click();
    await section.getByText('Removed 2 worktrees: octo/demo#1504, octo-demo-issue-9.').waitFor();
    await section.getByText('No worktree is kept on this Mac.').waitFor();
    assert.equal(await double(() => window.__ZUN_SHELL_DOUBLE__.questions.at(-1)), 'Remove 2 kept worktrees that hold nothing of their own?');
  });

  it('a session stopped by the user: nothing to review, "Stopped" rows and counts, and the focus follows each move', async () => {
    const stopped = {
      sessionId: 'zs-3',
      agent: 'claude',
      startedAt: '2026-12-15T11:00:00Z',
      endedAt: '2026-12-15T11:04:10Z',
      phase: 'stopped',
      message: 'Stopped by the user.',
      completedCount: 0,
      failedCount: 1,
      needsInputCount: 0,
      interrupted: false,
      items: [
        journalItem('zs-3', 31, {
          title: 'Speed up the search index',
          status: 'failed',
          outcomeLine: 'Stopped by the user from this Mac before Claude Code finished. Its worktree was kept as it was.',
          worktreePath: '/data/worktrees/zs-3/octo-demo-issue-31',
          worktreeExists: true,
          startedAt: '2026-12-15T11:00:02Z',
          endedAt: '2026-12-15T11:04:09Z',
        }),
      ],
    };
    await double(
      ({ record, log }) => {
        const shell = window.__ZUN_SHELL_DOUBLE__;
        shell.journal.push(record);
        shell.logs['zs-3 octo/demo#31'] = log;
        shell.snapshot = {
          phase: record.phase,
          sessionId: record.sessionId,
          currentIssue: null,
          completedCount: 0,
          failedCount: 1,
          needsInputCount: 0,
          message: record.message,
          items: record.items.map(({ issueId, title, status, issueUrl, pullRequestUrl }) => ({ issueId, title, status, issueUrl, pullRequestUrl })),
        };
      },
      { record: stopped, log: { text: 'working\nstopped\n', path: '/data/logs/zs-3/octo-demo-31.log', size: 16, truncated: false } },
    );
    // The live report: no pull request, so nothing to review; the issue is "Stopped".
    const report = page.getByRole('region', { name: 'Nothing to review' });
    await report.waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole('heading', { name: 'Ready for review' }).count(), 0);
    const row = report.locator('.session-item').first();
    await row.locator('.item-stopped').waitFor();
    assert.equal(await row.locator('.session-item-status').textContent(), 'Stopped');
    // Readable on its chip: the page's text colour, the stopped colour on its edge.
    assert.equal(await css('.session-report .item-stopped', 'color'), 'rgb(31, 31, 29)');
    assert.equal(await css('.session-report .item-stopped', 'box-shadow'), 'rgb(138, 118, 80) 0px 0px 0px 1px inset');
    assert.equal(await page.getByText('Claude Code started. You can close this window', { exact: false }).count(), 0);
    // The status card counts it as stopped too.
    const card = page.getByRole('region', { name: 'ZUN session' });
    await card.locator('.counts', { hasText: '0 done · 0 failed · 1 stopped · 0 need input' }).waitFor();

    // Past sessions: counted as stopped, not failed.
    const history = page.getByRole('region', { name: 'Past sessions' });
    const rows = history.locator('.history-row');
    await rows.nth(2).waitFor();
    assert.equal(await rows.first().locator('.history-counts').textContent(), '0 done · 0 failed · 1 stopped · 0 need input');
    await shotOf('.session-report', 'report-stopped-light.png');
    await shotOf('.history-section', 'history-stopped-light.png');

    // Keyboard: the opened report takes the focus, a closed log gives it back to its
    // button, and the way back lands on the report's own row.
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
    await history.getByRole('button', { name: 'Open report of 15 Dec 2026, 11:00' }).click();
    const past = history.getByRole('region', { name: 'Session of 15 Dec 2026, 11:00' });
    await past.locator('.session-item .item-stopped').waitFor();
    assert.equal(await focused(), 'Session of 15 Dec 2026, 11:00');
    assert.equal(await past.locator('.history-counts').textContent(), '0 done · 0 failed · 1 stopped · 0 need input');
    await past.getByRole('button', { name: 'View log of octo/demo#31' }).click();
    await past.getByRole('button', { name: 'Close log' }).click();
    assert.equal(await focused(), 'View log of octo/demo#31');
    await shotOf('.history-section', 'history-report-stopped-light.png');
    await past.getByRole('button', { name: '← All sessions' }).click();
    await rows.nth(2).waitFor();
    assert.equal(await focused(), 'Open report of 15 Dec 2026, 11:00');

    await page.emulateMedia({ colorScheme: 'dark' });
    await shotOf('.session-report', 'report-stopped-dark.png');
    await shotOf('.history-section', 'history-stopped-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 640);
    await shot('report-stopped-dark-640.png');
    await page.emulateMedia({ colorScheme: 'light' });
    await shot('report-stopped-light-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
  });

  it('says "this computer" where the web view is not on macOS, and "this Mac" on macOS', async () => {
    const history = page.getByRole('region', { name: 'Past sessions' });
    const blurb = () => history.locator('.section-title p').textContent();
    await page.evaluate(() => Object.defineProperty(navigator, 'platform', { value: 'Linux x86_64', configurable: true }));
    await history.getByRole('button', { name: 'Refresh past sessions' }).click();
    assert.equal(await blurb(), 'Every ZUN session recorded on this computer, newest first.');
    await shot('platform-linux-light.png');
    await page.evaluate(() => Object.defineProperty(navigator, 'platform', { value: 'MacIntel', configurable: true }));
    await history.getByRole('button', { name: 'Refresh past sessions' }).click();
    await history.locator('.section-title p', { hasText: 'Every ZUN session recorded on this Mac, newest first.' }).waitFor();
  });

  it('says in past reports which session continued an answered issue, and what a continuing one went on from', async () => {
    const question = 'Which palette should the charts use: the brand colours or the accessible set?';
    const record = (sessionId, startedAt, items) => ({
      sessionId,
      agent: 'claude',
      startedAt,
      endedAt: startedAt.replace('T08', 'T09'),
      phase: 'done',
      message: 'The ready queue is empty.',
      completedCount: items.filter((i) => i.status === 'done').length,
      failedCount: 0,
      needsInputCount: items.filter((i) => i.status === 'needs_input').length,
      interrupted: false,
      items,
    });
    const earlier = record('zs-6', '2026-12-16T08:00:00Z', [
      journalItem('zs-6', 41, {
        title: 'Chart colours',
        status: 'needs_input',
        outcomeLine: question,
        worktreePath: '/data/worktrees/zs-6/octo-demo-issue-41',
        worktreeExists: true,
        continuedIn: { sessionId: 'zs-7', outcome: 'draft PR #52' },
      }),
      journalItem('zs-6', 42, {
        title: 'Legend placement',
        status: 'needs_input',
        outcomeLine: 'Should the legend sit under the chart or beside it?',
        worktreePath: '/data/worktrees/zs-6/octo-demo-issue-42',
        worktreeExists: false,
      }),
    ]);
    const later = record('zs-7', '2026-12-17T08:00:00Z', [
      journalItem('zs-7', 41, {
        title: 'Chart colours',
        outcomeLine: 'The charts use the accessible set.',
        pullRequestUrl: 'https://github.com/octo/demo/pull/52',
        continues: { sessionId: 'zs-6', question },
      }),
    ]);
    await double((records) => window.__ZUN_SHELL_DOUBLE__.journal.push(...records), [earlier, later]);
    const history = page.getByRole('region', { name: 'Past sessions' });
    await history.getByRole('button', { name: 'Refresh past sessions' }).click();

    await history.getByRole('button', { name: 'Open report of 17 Dec 2026, 08:00' }).click();
    const continuing = history.getByRole('region', { name: 'Session of 17 Dec 2026, 08:00' });
    await continuing.locator('.session-item-continues').waitFor();
    assert.equal(await continuing.locator('.session-item-continues').textContent(), `Continues zs-6: ${question}`);
    await shotOf('.history-section', 'answer-continues-light.png');
    await continuing.getByRole('button', { name: '← All sessions' }).click();

    await history.getByRole('button', { name: 'Open report of 16 Dec 2026, 08:00' }).click();
    const past = history.getByRole('region', { name: 'Session of 16 Dec 2026, 08:00' });
    await past.locator('.session-item-continued').waitFor();
    const [continued, removed] = [past.locator('.session-item').nth(0), past.locator('.session-item').nth(1)];
    assert.equal(await continued.locator('.session-item-continued').textContent(), 'Continued in zs-7: draft PR #52');
    assert.equal(await continued.locator('.session-item-outcome').textContent(), question);
    assert.equal(await removed.locator('.session-item-removed').textContent(), 'Worktree removed');
    assert.equal(await past.getByRole('button', { name: /^Answer the question of/ }).count(), 0);
    await shotOf('.history-section', 'answer-continued-light.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shotOf('.history-section', 'answer-continued-dark.png');
    await page.setViewportSize({ width: 640, height: 900 });
    assert.equal(await pageOverflows(), false);
    await shotOf('.history-section', 'answer-continued-dark-640.png');
    await page.setViewportSize({ width: 900, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });
    await past.getByRole('button', { name: '← All sessions' }).click();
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
