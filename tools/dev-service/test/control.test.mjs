// The control interface tests use: seeding, the request log and waits on it, injected
// faults (refused connections among them), stops, shortcuts and reset.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Agent, request as httpRequest } from 'node:http';
import { setTimeout as delay } from 'node:timers/promises';
import { KEY, call, client, newSession, smallSeed, startService } from './helpers.mjs';

let service;
const control = (method, path, body) => call(service.url, method, `/__control${path}`, { body });

before(async () => {
  service = await startService();
});
after(() => service.close());
beforeEach(() => {
  service.reset(smallSeed());
});

describe('seeding', () => {
  it('refuses a bad seed with a clear message and adds nothing', async () => {
    const before = service.state.snapshot();
    const cases = [
      [[], /must be a JSON object/],
      [{ users: [] }, /does not take "users"/],
      [{ accounts: {} }, /seed.accounts must be an array/],
      [{ accounts: [{ login: 'octo' }] }, /login octo is already taken/],
      [{ accounts: [{ login: 'a b' }] }, /accounts\[0\].login must be a GitHub login/],
      [{ accounts: [{ login: 'x', reportingKey: 'sk_nope' }] }, /reportingKey must be a string starting with "zun_live_"/],
      [{ accounts: [{ login: 'x', reportingKey: KEY }] }, /reportingKey is already in use/],
      [{ accounts: [{ login: 'x', watchedRepos: ['no-slash'] }] }, /watchedRepos\[0\] must be a repository full name/],
      [{ repositories: [{ fullName: 'acme/tool' }] }, /acme\/tool is already known/],
      [{ repositories: [{ fullName: 'a/b', defaultBranch: '' }] }, /defaultBranch must be a non-empty string/],
      [{ issues: [{ repo: 'acme/tool', number: 0, title: 't' }] }, /number must be a positive integer/],
      [{ issues: [{ repo: 'acme/tool', number: 12, title: 't' }] }, /acme\/tool#12 is already known/],
      [{ issues: [{ repo: 'acme/tool', number: 30 }] }, /title must be a string/],
      [{ issues: [{ repo: 'acme/tool', number: 30, title: 't', createdAt: 'yesterday' }] }, /createdAt must be a date-time/],
      [{ issues: [{ repo: 'acme/tool', number: 30, title: 't', state: 'claimed' }] }, /state must be "ready" or "open"/],
      [{ accounts: [{ login: 'new-one' }], signInAs: 'ghost' }, /signInAs must name a seeded account/],
      // A later mistake keeps the earlier, valid parts out too.
      [{ accounts: [{ login: 'fine' }], issues: [{ repo: 'x/y', number: -1, title: 't' }] }, /number must be a positive integer/],
    ];
    for (const [seed, message] of cases) {
      const res = await control('POST', '/seed', seed);
      assert.equal(res.status, 400, JSON.stringify(seed));
      assert.match(res.json.error.message, message);
    }
    assert.deepEqual(service.state.snapshot(), before);
  });

  it('adds to what is there, creating repositories named by accounts and issues', async () => {
    const res = await control('POST', '/seed', {
      accounts: [{ login: 'newbie', watchedRepos: ['fresh/repo'] }],
      issues: [{ repo: 'fresh/repo', number: 3, title: 'Fresh' }, { repo: 'fresh/repo', number: 4, title: 'Later' }],
      signInAs: 'newbie',
    });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json.repositories, ['fresh/repo']);
    assert.deepEqual(res.json.issues, ['fresh/repo#3', 'fresh/repo#4']);
    assert.equal(res.json.accounts[0].login, 'newbie');
    const state = service.state.snapshot();
    assert.equal(state.accounts.length, 3);
    assert.equal(state.signInAs, 'newbie');
    assert.deepEqual(state.repositories.find((r) => r.fullName === 'fresh/repo'), { fullName: 'fresh/repo', defaultBranch: 'main' });
    const fresh = state.issues.filter((issue) => issue.repo === 'fresh/repo');
    assert.ok(fresh[0].created_at < fresh[1].created_at, 'seeding order is the age order');
    assert.equal(fresh[0].url, 'https://github.com/fresh/repo/issues/3');
  });

  it('accepts the demo seed shipped beside the service', async () => {
    const demo = JSON.parse(readFileSync(new URL('../demo-seed.json', import.meta.url), 'utf8'));
    const res = await control('POST', '/reset', demo);
    assert.equal(res.status, 200, res.text);
    assert.equal(service.state.readyQueue(service.state.accountByLogin('demo-dev')).count, 2);
  });

  it('resets to an empty world, or to a new seed', async () => {
    await newSession(service);
    await client(service, KEY).post('/v1/test-run');
    assert.equal((await control('POST', '/reset')).status, 200);
    let state = service.state.snapshot();
    assert.deepEqual([state.accounts, state.sessions, state.runs, state.issues], [[], [], [], []]);
    assert.deepEqual((await control('GET', '/requests')).json.requests, []);
    const seeded = await control('POST', '/reset', { accounts: [{ login: 'solo' }] });
    assert.equal(seeded.json.seeded.accounts[0].login, 'solo');
    state = service.state.snapshot();
    assert.deepEqual(state.accounts.map((a) => a.login), ['solo']);
  });
});

describe('shortcuts', () => {
  it('issue keys, sign-ins and sessions without the browser', async () => {
    const issued = await control('POST', '/keys', { login: 'mona' });
    assert.equal(issued.status, 200);
    assert.equal((await client(service, issued.json.key).post('/v1/test-run')).status, 201);
    const tokens = await control('POST', '/tokens', { login: 'mona' });
    assert.deepEqual((await client(service, tokens.json.access_token).get('/v1/watched-repos')).json, { repos: ['mona/notes'] });
    const session = await control('POST', '/sessions', { login: 'mona', agent: 'codex' });
    assert.equal(session.json.agent, 'codex');
    assert.equal((await control('POST', '/keys', { login: 'ghost' })).status, 404);
    assert.equal((await control('POST', '/sessions', { login: 'mona', agent: 'gpt' })).status, 400);
  });

  it('set stop requests by session id, by login, or for the only running session', async () => {
    const octo = await newSession(service, 'octo');
    assert.notEqual((await control('POST', '/stop', {})).json.stop_requested_at, null);
    const mona = await newSession(service, 'mona');
    const ambiguous = await control('POST', '/stop', {});
    assert.equal(ambiguous.status, 400);
    assert.match(ambiguous.json.error.message, /2 sessions are running/);
    assert.equal((await control('POST', '/stop', { sessionId: mona.id })).json.id, mona.id);
    assert.equal((await control('POST', '/stop', { sessionId: 'nope' })).status, 404);
    assert.equal((await control('POST', '/stop', { login: 'ghost' })).status, 404);
    assert.notEqual(service.state.sessions.get(octo.id).stopRequestedAt, null);
  });

  it('choose the next sign-in and move the clock', async () => {
    assert.equal((await control('POST', '/sign-in', { login: 'ghost' })).status, 404);
    assert.equal((await control('POST', '/sign-in', {})).status, 400);
    assert.equal((await control('POST', '/sign-in', { error: 5 })).status, 400);
    const clock = await control('POST', '/clock', { advanceSeconds: 90 });
    assert.equal(clock.json.clockOffsetMs, 90000);
    assert.equal((await control('POST', '/clock', { advanceSeconds: 'soon' })).status, 400);
    const config = await control('POST', '/config', { accessTokenTtlSeconds: 5, requireGithubToken: true });
    assert.deepEqual(config.json, { requireGithubToken: true, accessTokenTtlSeconds: 5 });
    assert.equal((await control('POST', '/config', { accessTokenTtlSeconds: 0 })).status, 400);
  });

  it('refuse callers that come from a browser page', async () => {
    const res = await call(service.url, 'POST', '/__control/reset', { headers: { Origin: 'http://localhost:1420' } });
    assert.equal(res.status, 403);
    assert.equal(res.headers['access-control-allow-origin'], undefined);
    assert.equal(service.state.accounts.size, 2);
    assert.equal((await control('GET', '/nothing')).status, 404);
  });
});

describe('request log', () => {
  it('records method, path, query, headers, parsed body and status', async () => {
    const session = await newSession(service);
    await client(service, KEY).post(
      '/v1/runs',
      { agent: 'Codex', issue_id: 'acme/tool#12', repo: 'acme/tool', status: 'running', title: 'T' },
      { headers: { 'Idempotency-Key': `${session.id}:acme/tool#12` } },
    );
    await client(service, KEY).post('/v1/runs', '{broken');
    await call(service.url, 'GET', '/auth/v1/authorize?provider=github');
    const all = (await control('GET', '/requests')).json.requests;
    assert.deepEqual(all.map((r) => [r.method, r.path, r.status]), [
      ['POST', '/v1/runs', 201],
      ['POST', '/v1/runs', 400],
      ['GET', '/auth/v1/authorize', 400],
    ]);
    const [created, broken, authorize] = all;
    assert.equal(created.headers.authorization, `Bearer ${KEY}`);
    assert.equal(created.headers['idempotency-key'], `${session.id}:acme/tool#12`);
    assert.equal(created.headers['content-type'], 'application/json');
    assert.deepEqual(created.body, { agent: 'Codex', issue_id: 'acme/tool#12', repo: 'acme/tool', status: 'running', title: 'T' });
    assert.equal(created.outcome, 'answered');
    assert.equal(broken.body, '{broken');
    assert.deepEqual(authorize.query, { provider: 'github' });
    assert.equal(authorize.body, null);

    const filtered = (await call(service.url, 'GET', `/__control/requests?method=post&path=/v1/runs&since=${created.seq}`)).json.requests;
    assert.deepEqual(filtered.map((r) => r.seq), [broken.seq]);
    assert.equal((await control('DELETE', '/requests')).status, 200);
    assert.deepEqual((await control('GET', '/requests')).json.requests, []);
  });

  it('waits for a request that has not arrived yet', async () => {
    const session = await newSession(service);
    const waiting = call(service.url, 'GET', '/__control/requests/wait?path=/v1/zun-sessions/*/claim-next&count=2');
    const key = client(service, KEY);
    await key.post(`/v1/zun-sessions/${session.id}/claim-next`);
    await key.post(`/v1/zun-sessions/${session.id}/claim-next`);
    const res = await waiting;
    assert.equal(res.status, 200);
    assert.equal(res.json.requests.length, 2);
    assert.ok(res.json.requests.every((r) => r.status === 200));
    const bad = await call(service.url, 'GET', '/__control/requests/wait?count=0');
    assert.equal(bad.status, 400);
  });
});

describe('faults', () => {
  const addFault = async (spec) => {
    const res = await control('POST', '/faults', spec);
    assert.equal(res.status, 201, res.text);
    return res.json;
  };

  it('fail a route a given number of times with the given answer', async () => {
    await addFault({ method: 'POST', path: '/v1/test-run', action: 'fail', status: 503, body: { error: { code: 'down', message: 'Down for a bit.' } }, times: 1 });
    await addFault({ path: '/v1/zun-sessions/active', action: 'fail', status: 502, body: '<html>Bad gateway</html>', contentType: 'text/html' });
    const key = client(service, KEY);
    const first = await key.post('/v1/test-run');
    assert.equal(first.status, 503);
    assert.deepEqual(first.json, { error: { code: 'down', message: 'Down for a bit.' } });
    assert.equal((await key.post('/v1/test-run')).status, 201);
    const html = await key.get('/v1/zun-sessions/active');
    assert.equal(html.status, 502);
    assert.equal(html.headers['content-type'], 'text/html');
    assert.equal(html.text, '<html>Bad gateway</html>');
    const listed = (await control('GET', '/faults')).json.faults;
    assert.deepEqual(listed.map((f) => [f.path, f.hits]), [['/v1/test-run', 1], ['/v1/zun-sessions/active', 1]]);
    await control('DELETE', '/faults');
    assert.equal((await key.get('/v1/zun-sessions/active')).status, 200);
  });

  it('reset the connection without an answer', async () => {
    await addFault({ path: '/v1/zun-sessions/*/claim-next', action: 'reset' });
    const session = await newSession(service);
    await assert.rejects(client(service, KEY).post(`/v1/zun-sessions/${session.id}/claim-next`), /socket hang up|ECONNRESET/);
    const [entry] = (await call(service.url, 'GET', '/__control/requests/wait?path=/v1/zun-sessions/*/claim-next')).json.requests;
    assert.equal(entry.outcome, 'closed');
    assert.equal(entry.status, null);
    // The issue was not handed out.
    assert.equal(service.state.findIssue('acme/web', 4).state, 'ready');
  });

  it('hold a request until released, then serve it', async () => {
    const fault = await addFault({ method: 'POST', path: '/v1/zun-sessions', action: 'hang' });
    const tokens = await control('POST', '/tokens', { login: 'octo' });
    const pending = client(service, tokens.json.access_token).post('/v1/zun-sessions', { agent: 'claude' });
    const held = await call(service.url, 'GET', '/__control/requests/wait?method=POST&path=/v1/zun-sessions&phase=received');
    assert.equal(held.json.requests[0].outcome, 'pending');
    assert.equal(service.state.sessions.size, 0);
    assert.equal((await control('GET', '/faults')).json.faults[0].held, 1);
    assert.deepEqual((await control('POST', `/faults/${fault.id}/release`)).json, { released: 1 });
    const res = await pending;
    assert.equal(res.status, 201);
    assert.equal(service.state.sessions.size, 1);
    // Removing a fault releases what it holds, too.
    await client(service, tokens.json.access_token).post(`/v1/zun-sessions/${res.json.id}/cancel`);
    const again = client(service, tokens.json.access_token).post('/v1/zun-sessions', { agent: 'codex' });
    await call(service.url, 'GET', '/__control/requests/wait?method=POST&path=/v1/zun-sessions&phase=received&count=2');
    assert.deepEqual((await control('DELETE', `/faults/${fault.id}`)).json, { released: 1 });
    assert.equal((await again).status, 201);
    assert.equal((await control('DELETE', `/faults/${fault.id}`)).status, 404);
  });

  it('drop held requests when the service is reset', async () => {
    await addFault({ path: '/auth/v1/token', action: 'hang' });
    // Settles before the reset answers, so take its outcome as a value.
    const outcome = call(service.url, 'POST', '/auth/v1/token?grant_type=refresh_token', { body: { refresh_token: 'x' } }).then(
      (res) => res,
      (error) => error,
    );
    await call(service.url, 'GET', '/__control/requests/wait?path=/auth/v1/token&phase=received');
    await control('POST', '/reset');
    assert.match(String(await outcome), /socket hang up|ECONNRESET/);
    assert.deepEqual((await control('GET', '/faults')).json.faults, []);
  });

  it('let the first requests through with "after", then catch "times" of them', async () => {
    const session = await newSession(service);
    const run = (await client(service, KEY).post('/v1/runs', { agent: 'Claude Code', issue_id: 'acme/tool#12', status: 'running', title: 'T' })).json;
    await addFault({ method: 'PATCH', path: '/v1/runs/*', action: 'fail', status: 503, after: 2, times: 1 });
    const statuses = [];
    for (let i = 0; i < 4; i += 1) statuses.push((await client(service, KEY).patch(`/v1/runs/${run.id}`, { progress: `step ${i}` })).status);
    assert.deepEqual(statuses, [200, 200, 503, 200]);
    // Other methods and paths neither count nor get caught.
    assert.equal((await client(service, KEY).get(`/v1/runs/${run.id}`)).status, 200);
    assert.equal((await client(service, KEY).patch(`/v1/zun-sessions/${session.id}`, { completed_count: 1 })).status, 200);
    const [described] = (await control('GET', '/faults')).json.faults;
    assert.deepEqual([described.after, described.seen, described.hits, described.active], [2, 3, 1, false]);
  });

  it('catch for "seconds" from when they were added', async () => {
    const key = client(service, KEY);
    const long = await addFault({ path: '/v1/zun-sessions/active', action: 'fail', status: 502, seconds: 600 });
    const short = await addFault({ path: '/v1/test-run', action: 'fail', status: 502, seconds: 0.2 });
    assert.equal((await key.get('/v1/zun-sessions/active')).status, 502);
    assert.equal(long.active, true);
    assert.ok(Date.parse(long.until) > Date.now());
    while ((await control('GET', '/faults')).json.faults.find((f) => f.id === short.id).active) await delay(50);
    assert.equal((await key.post('/v1/test-run')).status, 201);
    assert.equal((await key.get('/v1/zun-sessions/active')).status, 502);
  });

  it('lose the answer after the service acted; a repeat with the same key gets it', async () => {
    const session = await newSession(service);
    await addFault({ path: '/v1/zun-sessions/*/claim-next', action: 'lost', times: 1 });
    const claim = () => client(service, KEY).post(`/v1/zun-sessions/${session.id}/claim-next`, undefined, { headers: { 'Idempotency-Key': `${session.id}:claim:1` } });
    await assert.rejects(claim(), /socket hang up|ECONNRESET/);
    const [entry] = (await call(service.url, 'GET', '/__control/requests/wait?path=/v1/zun-sessions/*/claim-next')).json.requests;
    assert.deepEqual([entry.outcome, entry.status], ['lost', 200]);
    assert.equal(service.state.findIssue('acme/web', 4).state, 'claimed');
    const retried = await claim();
    assert.equal(retried.json.issue.issue_id, 'acme/web#4');
    assert.deepEqual(service.state.sessions.get(session.id).claimedIssueIds, ['acme/web#4']);
  });

  it('release a hang by itself when its "seconds" are over', async () => {
    const fault = await addFault({ method: 'POST', path: '/v1/test-run', action: 'hang', seconds: 0.3 });
    const res = await client(service, KEY).post('/v1/test-run');
    assert.equal(res.status, 201);
    const described = (await control('GET', '/faults')).json.faults.find((f) => f.id === fault.id);
    assert.deepEqual([described.hits, described.held, described.active], [1, 0, false]);
  });

  it('do not serve, nor trip over, a held request whose client gave up', async () => {
    const session = await newSession(service);
    const fault = await addFault({ path: '/v1/zun-sessions/*/claim-next', action: 'hang' });
    const gaveUp = new Promise((resolve) => {
      const req = httpRequest(`${service.url}/v1/zun-sessions/${session.id}/claim-next`, { method: 'POST', headers: { Authorization: `Bearer ${KEY}` }, agent: false });
      req.on('error', resolve);
      req.end();
      call(service.url, 'GET', '/__control/requests/wait?path=/v1/zun-sessions/*/claim-next&phase=received').then(() => req.destroy());
    });
    await gaveUp;
    const [entry] = (await call(service.url, 'GET', '/__control/requests/wait?path=/v1/zun-sessions/*/claim-next')).json.requests;
    assert.equal(entry.outcome, 'closed');
    assert.deepEqual((await control('POST', `/faults/${fault.id}/release`)).json, { released: 1 });
    await control('DELETE', '/faults');
    assert.equal(service.state.findIssue('acme/web', 4).state, 'ready');
    const next = await client(service, KEY).post(`/v1/zun-sessions/${session.id}/claim-next`);
    assert.equal(next.json.issue.issue_id, 'acme/web#4');
  });

  it('refuse malformed fault specs', async () => {
    const cases = [
      [{ action: 'fail' }, /needs a "path"/],
      [{ path: '/v1/runs', action: 'explode' }, /"action" must be one of/],
      [{ path: '/v1/runs', action: 'fail', status: 99 }, /HTTP status/],
      [{ path: '/v1/runs', action: 'fail', times: 0 }, /positive integer/],
      [{ path: '/v1/runs', action: 'fail', after: -1 }, /"after" must be a whole number/],
      [{ path: '/v1/runs', action: 'fail', after: 1.5 }, /"after" must be a whole number/],
      [{ path: '/v1/runs', action: 'hang', seconds: 0 }, /"seconds" must be a number above 0/],
      [{ path: '/v1/runs', action: 'fail', seconds: '5' }, /"seconds" must be a number above 0/],
      [{ action: 'refuse', seconds: 86401 }, /"seconds" must be a number above 0, at most 86400/],
      [{ path: '/v1/runs', action: 'fail', color: 'red' }, /does not take color/],
      [{ action: 'refuse' }, /refuse fault needs "seconds"/],
      [{ action: 'refuse', seconds: 1, path: '/v1/runs' }, /refuse fault does not take path/],
    ];
    for (const [spec, message] of cases) {
      const res = await control('POST', '/faults', spec);
      assert.equal(res.status, 400);
      assert.match(res.json.error.message, message);
    }
    assert.deepEqual((await control('GET', '/faults')).json.faults, []);
  });
});

// A refusal closes the listener itself, so it gets a service of its own.
describe('refused connections', () => {
  let own;
  before(async () => {
    own = await startService();
  });
  after(() => own.close());

  // Tries until the listener answers again; no other wait is needed.
  async function reachable() {
    for (;;) {
      try {
        return await call(own.url, 'GET', '/__control/health');
      } catch (error) {
        if (error.code !== 'ECONNREFUSED') throw error;
        await delay(50);
      }
    }
  }

  it('refuse new connections, close open ones, and reopen on the same port', async () => {
    const idle = new Agent({ keepAlive: true, maxSockets: 1 });
    const busy = new Agent({ keepAlive: true, maxSockets: 1 });
    const health = (agent) => call(own.url, 'GET', '/__control/health', { agent });
    assert.equal((await health(idle)).status, 200);
    const hang = own.faults.add({ path: '/v1/test-run', action: 'hang', times: 1 });
    const held = call(own.url, 'POST', '/v1/test-run', { token: KEY, agent: busy });
    await own.log.waitFor({ path: '/v1/test-run', phase: 'received' });
    // Added through the control interface, whose answer still arrives.
    const added = await call(own.url, 'POST', '/__control/faults', { body: { action: 'refuse', seconds: 1.5 } });
    assert.equal(added.status, 201);
    assert.deepEqual([added.json.action, added.json.active], ['refuse', true]);
    await assert.rejects(health(false), { code: 'ECONNREFUSED' });
    await assert.rejects(health(idle), { code: 'ECONNREFUSED' });
    // The answer in progress goes out, and its connection closes after it.
    own.faults.release(hang.id);
    const answered = await held;
    assert.deepEqual([answered.status, answered.headers.connection], [201, 'close']);
    await assert.rejects(health(busy), { code: 'ECONNREFUSED' });
    idle.destroy();
    busy.destroy();
    assert.equal((await reachable()).status, 200);
    assert.equal((await client(own, KEY).post('/v1/test-run')).status, 201);
    const refusal = own.faults.list.find((fault) => fault.action === 'refuse');
    assert.equal(own.faults.describe(refusal).active, false);
  });

  it('reopen at once when the refusal is removed in-process, or the service is reset', async () => {
    for (const end of [(fault) => own.faults.remove(fault.id), () => own.reset(smallSeed())]) {
      const fault = own.faults.add({ action: 'refuse', seconds: 600 });
      await assert.rejects(call(own.url, 'GET', '/__control/health'), { code: 'ECONNREFUSED' });
      end(fault);
      assert.equal((await reachable()).status, 200);
    }
  });

  it('close cleanly while refused', async () => {
    const other = await startService();
    other.faults.add({ action: 'refuse', seconds: 600 });
    await other.close();
    await assert.rejects(call(other.url, 'GET', '/__control/health'), { code: 'ECONNREFUSED' });
  });
});
