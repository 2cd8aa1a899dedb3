// The built front end in a real browser: sign-in, main screen, a finished session
// report; light, dark and narrow screenshots under test-artifacts/.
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
