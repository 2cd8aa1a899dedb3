// The application and signals while a session works an issue: a stop from
// zun-velto-cli in another process, and SIGTERM (logout, shutdown), which stops the
// session now, ends the agent's group and quits once the session has ended.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { launchWithPage, makeSandbox, repoRoot, until } from './harness.mjs';

const run = promisify(execFile);
const cliPath = path.join(process.env.ZUN_BUILD_DIR ?? path.join(repoRoot, 'build'), 'zun-velto-cli');

const outcome = (expression) =>
  `(${expression}).then((value) => ({ value: value === undefined ? null : value }), (error) => ({ error }))`;

// Whether any process of the group still runs (ended ones waiting to be reaped do not count).
async function groupRunning(group) {
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await fs.readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === group && fields[0] !== 'Z' && fields[0] !== 'X') return true;
  }
  return false;
}

// A service that hands out one issue per session and accepts every report.
async function startService() {
  const requests = [];
  const claimed = new Set();
  const server = http.createServer(async (request, response) => {
    let body = '';
    for await (const chunk of request) body += chunk;
    requests.push(`${request.method} ${request.url} ${body}`);
    const claim = request.url.match(/^\/v1\/zun-sessions\/([^/]+)\/claim-next$/);
    response.setHeader('content-type', 'application/json');
    if (claim) {
      const session = claim[1];
      const issue = claimed.has(session)
        ? null
        : { issue_id: `iss_${session}`, repo: 'acme/web', number: 1, title: 'Issue 1', body: '',
            url: 'https://github.com/acme/web/issues/1', default_branch: 'main' };
      claimed.add(session);
      response.end(JSON.stringify({ issue }));
    } else if (request.method === 'POST' && request.url === '/v1/runs') {
      response.writeHead(201);
      response.end('{"id":"run-1"}');
    } else {
      response.end('{}');
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

describe('the application and signals during a session', { timeout: 180_000 }, () => {
  let sandbox;
  let service;
  let app;
  let page;
  let checkout;
  const agentPid = () => fs.readFile(path.join(sandbox.root, 'agent.pid'), 'utf8').then(Number);
  const phase = () => page.evaluate(`shellUnderTest.invoke('inspect_zun_supervisor').then((s) => s.phase)`);
  const recoveryFile = () => path.join(sandbox.config, 'velto.zun.desktop', 'zun-supervisor.json');

  before(async () => {
    sandbox = await makeSandbox();
    // A checkout whose origin is a local bare repository with a main branch.
    const origin = path.join(sandbox.root, 'origin.git');
    checkout = path.join(sandbox.root, 'web');
    const git = (...args) => run('git', args, { env: sandbox.env });
    await git('init', '-q', '--bare', '-b', 'main', origin);
    await git('init', '-q', '-b', 'main', checkout);
    await git('-C', checkout, '-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '--allow-empty', '-m', 'start');
    await git('-C', checkout, 'remote', 'add', 'origin', origin);
    await git('-C', checkout, 'push', '-q', 'origin', 'main');
    // An agent that passes the preflight and then works until it is ended.
    await sandbox.writeProgram(
      'claude',
      '#!/bin/sh\n' +
        'case "$1" in\n' +
        '  --help) echo "usage: claude --permission-mode --safe-mode --no-session-persistence"; exit 0;;\n' +
        '  auth) exit 0;;\n' +
        'esac\n' +
        `[ -e ${sandbox.root}/deaf ] && trap '' TERM\n` +
        `rm -f ${sandbox.root}/agent.pid; sleep 600 & echo $$ > ${sandbox.root}/agent.tmp && mv ${sandbox.root}/agent.tmp ${sandbox.root}/agent.pid\n` +
        'wait\n',
    );
    service = await startService();
    ({ app, page } = await launchWithPage(sandbox));
    await page.loadShellModule();
  });

  after(async () => {
    page?.close();
    await app?.kill();
    service?.close();
    await sandbox?.remove();
  });

  async function startSession(sessionId) {
    await fs.rm(path.join(sandbox.root, 'agent.pid'), { force: true });
    const input = { sessionId, agent: 'claude', apiUrl: service.url, apiKey: 'zun_test_key', workspaces: { 'acme/web': checkout } };
    const started = await page.evaluate(outcome(`shellUnderTest.invoke('start_zun_supervisor', { input: ${JSON.stringify(input)} })`));
    assert.equal(started.value?.phase, 'running', JSON.stringify(started));
    return until(() => agentPid().catch(() => 0), app);
  }

  test('zun-velto-cli stop --now from another process stops the session; the application stays', async () => {
    const agent = await startSession('S1');
    const { stdout } = await run(cliPath, ['stop', '--now'], { env: sandbox.env });
    assert.equal(stdout, `Asked process ${app.pid} to stop its ZUN session now: the running agent is ended and its worktree kept.\n`);
    await until(async () => (await phase()) === 'stopped', app);
    assert.equal(await groupRunning(agent), false);
    assert.ok(app.running);
    assert.match(app.stderr, /zun-velto-cli stop --now: stopping the ZUN session now/);
  });

  test('SIGTERM stops the session now, ends the agent and quits once the session has ended', async () => {
    const agent = await startSession('S2');
    app.signal('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(await groupRunning(agent), false);
    const recorded = JSON.parse(await fs.readFile(recoveryFile(), 'utf8'));
    assert.equal(recorded.phase, 'stopped');
    assert.equal(recorded.sessionId, 'S2');
    assert.match(app.stderr, /SIGTERM: stopping the ZUN session now/);
    assert.ok(service.requests.includes('PATCH /v1/zun-sessions/S2 {"current_run_id":null,"status":"stopped"}'), service.requests.join('\n'));
  });

  test('a second SIGTERM while the session is still ending ends the agent and the application at once', async () => {
    page.close();
    ({ app, page } = await launchWithPage(sandbox));
    await page.loadShellModule();
    // An agent deaf to SIGTERM: "now" would give it ten seconds before SIGKILL.
    await fs.writeFile(path.join(sandbox.root, 'deaf'), '');
    const agent = await startSession('S3');
    app.signal('SIGTERM');
    await until(() => app.stderr.includes('SIGTERM: stopping the ZUN session now'), app);
    app.signal('SIGTERM');
    assert.deepEqual(await app.exited, { code: 1, signal: null });
    assert.match(app.stderr, /asked again to end: the session's child processes are ended/);
    assert.equal(await groupRunning(agent), false);
    // Left for recovery, as after a crash.
    assert.equal(JSON.parse(await fs.readFile(recoveryFile(), 'utf8')).phase, 'running');
  });
});
