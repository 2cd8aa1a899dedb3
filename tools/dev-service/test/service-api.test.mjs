// The service API: credentials, reporting keys, the ready queue, ZUN sessions with
// claims, stops, releases and draft pull requests, and runs with their status rules
// and idempotency keys.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { KEY, OTHER_KEY, call, client, newSession, signedInToken, smallSeed, startService } from './helpers.mjs';

let service;
let octoUser; // signed-in session of octo
let monaUser;
let key; // octo's reporting key
let otherKey; // mona's

before(async () => {
  service = await startService();
});
after(() => service.close());
beforeEach(async () => {
  service.reset(smallSeed());
  octoUser = client(service, await signedInToken(service, 'octo'));
  monaUser = client(service, await signedInToken(service, 'mona'));
  key = client(service, KEY);
  otherKey = client(service, OTHER_KEY);
});

function assertApiError(res, status, code) {
  assert.equal(res.status, status, res.text);
  assert.deepEqual(Object.keys(res.json), ['error']);
  assert.deepEqual(Object.keys(res.json.error).sort(), ['code', 'message']);
  assert.equal(res.json.error.code, code, res.text);
  assert.equal(typeof res.json.error.message, 'string');
  assert.notEqual(res.json.error.message, '');
}

describe('credentials', () => {
  it('answers 401 with a JSON error for a missing, wrong, revoked or misplaced bearer', async () => {
    const user = await signedInToken(service, 'octo');
    const revoked = KEY;
    await call(service.url, 'DELETE', '/v1/keys', { token: user });
    const cases = [
      ['no header', 'GET', '/v1/zun-sessions/active', undefined, 'unauthorized'],
      ['not a bearer', 'GET', '/v1/zun-sessions/active', { Authorization: `Basic ${KEY}` }, 'unauthorized'],
      ['unknown key', 'POST', '/v1/test-run', 'zun_live_wrongwrongwrongwrong', 'invalid_key'],
      ['revoked key', 'POST', '/v1/test-run', revoked, 'invalid_key'],
      ['garbage token', 'GET', '/v1/watched-repos', 'not-a-token', 'invalid_token'],
      ['forged token', 'GET', '/v1/watched-repos', `${user.slice(0, -4)}AAAA`, 'invalid_token'],
      ['key where a sign-in is needed', 'GET', '/v1/watched-repos', OTHER_KEY, 'wrong_credential'],
      ['key to issue keys', 'POST', '/v1/keys', OTHER_KEY, 'wrong_credential'],
      ['sign-in where the key is needed', 'POST', '/v1/test-run', user, 'wrong_credential'],
      ['sign-in to create runs', 'POST', '/v1/runs', user, 'wrong_credential'],
    ];
    for (const [name, method, path, bearer, code] of cases) {
      const headers = typeof bearer === 'object' ? bearer : {};
      const token = typeof bearer === 'string' ? bearer : undefined;
      const res = await call(service.url, method, path, { token, headers });
      assert.equal(res.status, 401, name);
      assertApiError(res, 401, code);
    }
  });

  it('lets either credential read the active session', async () => {
    await newSession(service);
    assert.equal((await key.get('/v1/zun-sessions/active')).json.status, 'running');
    assert.equal((await octoUser.get('/v1/zun-sessions/active')).json.status, 'running');
  });
});

describe('reporting keys', () => {
  it('issues one key per account: a new key revokes the old, revocation leaves none', async () => {
    const before = await octoUser.get('/v1/keys');
    assert.equal(before.status, 200);
    assert.equal(before.json.prefix, KEY.slice(0, 13));

    const issued = await octoUser.post('/v1/keys');
    assert.equal(issued.status, 201);
    assert.ok(issued.json.key.startsWith('zun_live_'));
    assert.equal(issued.json.prefix, issued.json.key.slice(0, 13));
    assert.equal((await octoUser.get('/v1/keys')).json.prefix, issued.json.prefix);
    assertApiError(await key.post('/v1/test-run'), 401, 'invalid_key');
    assert.equal((await client(service, issued.json.key).post('/v1/test-run')).status, 201);
    // Mona's key is untouched.
    assert.equal((await otherKey.post('/v1/test-run')).status, 201);

    assert.deepEqual((await octoUser.delete('/v1/keys')).json, { revoked: true });
    const none = await octoUser.get('/v1/keys');
    assert.equal(none.status, 204);
    assert.equal(none.text, '');
    assertApiError(await client(service, issued.json.key).post('/v1/test-run'), 401, 'invalid_key');
    assert.deepEqual((await octoUser.delete('/v1/keys')).json, { revoked: false });

    const account = service.state.snapshot().accounts.find((a) => a.login === 'octo');
    assert.equal(account.activeKey, null);
    assert.deepEqual(account.revokedKeys.map((k) => k.prefix), [KEY.slice(0, 13), issued.json.prefix]);
  });

  it('keeps only a hash of each key', () => {
    const dump = JSON.stringify(service.state.snapshot());
    assert.ok(!dump.includes(KEY));
    assert.ok(![...service.state.accounts.values()].some((a) => JSON.stringify(a).includes(KEY)));
  });

  it('records a test run sent with the key', async () => {
    const res = await key.post('/v1/test-run');
    assert.equal(res.status, 201);
    assert.equal(res.json.test, true);
    assert.equal(res.json.status, 'done');
    assert.equal(service.state.runs.get(res.json.id).accountId, service.state.accountByLogin('octo').id);
  });
});

describe('GitHub token, watched repositories and the ready queue', () => {
  it('stores the GitHub token and refuses malformed bodies', async () => {
    assert.deepEqual((await monaUser.put('/v1/github/token', { token: 'gho_new' })).json, { stored: true });
    assert.equal(service.state.accountByLogin('mona').githubToken, 'gho_new');
    const cases = [
      [{}, 'invalid_field'],
      [{ token: '' }, 'invalid_field'],
      [{ token: 5 }, 'invalid_field'],
      [{ token: 'x', extra: 1 }, 'unknown_field'],
      [['gho'], 'invalid_body'],
      ['{not json', 'invalid_json'],
    ];
    for (const [body, code] of cases) assertApiError(await monaUser.put('/v1/github/token', body), 400, code);
    assertApiError(await monaUser.put('/v1/github/token'), 400, 'invalid_body');
  });

  it('lists watched repositories and the ready queue oldest first', async () => {
    assert.deepEqual((await octoUser.get('/v1/watched-repos')).json, { repos: ['acme/tool', 'acme/web'] });
    const queue = (await octoUser.get('/v1/github/ready-queue')).json;
    assert.equal(queue.count, 3);
    assert.deepEqual(queue.repos, ['acme/web', 'acme/tool']);
    assert.deepEqual(queue.oldest, {
      issue_id: 'acme/web#4',
      repo: 'acme/web',
      number: 4,
      title: 'Oldest',
      body: '',
      url: 'https://github.com/acme/web/issues/4',
      created_at: '2024-03-01T10:00:00.000Z',
      ready_for_agent: true,
      default_branch: 'trunk',
    });
    assert.equal((await monaUser.get('/v1/github/ready-queue')).json.count, 1);
  });

  it('can require a stored GitHub token before queue work', async () => {
    service.state.requireGithubToken = true;
    try {
      assertApiError(await monaUser.get('/v1/github/ready-queue'), 409, 'github_not_connected');
      const session = await newSession(service, 'mona');
      assertApiError(await otherKey.post(`/v1/zun-sessions/${session.id}/claim-next`), 409, 'github_not_connected');
      await monaUser.put('/v1/github/token', { token: 'gho_mona' });
      assert.equal((await otherKey.post(`/v1/zun-sessions/${session.id}/claim-next`)).json.issue.issue_id, 'mona/notes#1');
    } finally {
      service.state.requireGithubToken = false;
    }
  });
});

describe('ZUN sessions', () => {
  it('creates one running session per account, reads, cancels and refuses bad agents', async () => {
    const created = await octoUser.post('/v1/zun-sessions', { agent: 'codex' });
    assert.equal(created.status, 201);
    const session = created.json;
    assert.equal(session.agent, 'codex');
    assert.equal(session.status, 'running');
    for (const field of ['current_run_id', 'stop_requested_at', 'finished_at']) assert.equal(session[field], null);
    for (const field of ['completed_count', 'failed_count', 'needs_input_count']) assert.equal(session[field], 0);

    assertApiError(await octoUser.post('/v1/zun-sessions', { agent: 'claude' }), 409, 'session_active');
    assert.equal((await monaUser.post('/v1/zun-sessions', { agent: 'claude' })).status, 201);
    for (const body of [{ agent: 'Claude' }, {}, { agent: 'claude', extra: true }, undefined]) {
      assert.equal((await octoUser.post('/v1/zun-sessions', body)).status, 400);
    }

    assert.equal((await key.get(`/v1/zun-sessions/${session.id}`)).json.id, session.id);
    assertApiError(await otherKey.get(`/v1/zun-sessions/${session.id}`), 404, 'not_found');
    assertApiError(await monaUser.post(`/v1/zun-sessions/${session.id}/cancel`), 404, 'not_found');

    const cancelled = await octoUser.post(`/v1/zun-sessions/${session.id}/cancel`);
    assert.equal(cancelled.json.status, 'cancelled');
    assert.notEqual(cancelled.json.finished_at, null);
    assert.equal((await octoUser.post(`/v1/zun-sessions/${session.id}/cancel`)).status, 200);
    const active = await key.get('/v1/zun-sessions/active');
    assert.equal(active.status, 200);
    assert.equal(active.text, 'null');
    assert.equal((await key.post(`/v1/zun-sessions/${session.id}/claim-next`)).json.issue, null);
    assert.equal((await octoUser.post('/v1/zun-sessions', { agent: 'claude' })).status, 201);
  });

  it('hands out issues oldest first, each once, then answers no issue', async () => {
    const first = await newSession(service);
    const claim = (id, who = key) => who.post(`/v1/zun-sessions/${id}/claim-next`);
    const claimed = [];
    for (let i = 0; i < 3; i += 1) claimed.push((await claim(first.id)).json.issue);
    assert.deepEqual(claimed.map((issue) => issue.issue_id), ['acme/web#4', 'acme/tool#12', 'acme/tool#20']);
    assert.deepEqual(claimed[1], {
      issue_id: 'acme/tool#12',
      repo: 'acme/tool',
      number: 12,
      title: 'Second oldest',
      body: 'Body of 12',
      url: 'https://github.com/acme/tool/issues/12',
      default_branch: 'main',
    });
    assert.equal(claimed[2].body, '');
    assert.deepEqual((await claim(first.id)).json, { issue: null });
    assert.deepEqual(service.state.sessions.get(first.id).claimedIssueIds, ['acme/web#4', 'acme/tool#12', 'acme/tool#20']);
    assert.equal((await octoUser.get('/v1/github/ready-queue')).json.count, 0);

    // Another account cannot claim for this session; a later session gets nothing.
    assertApiError(await claim(first.id, otherKey), 404, 'not_found');
    await key.patch(`/v1/zun-sessions/${first.id}`, { current_run_id: null, status: 'done' });
    const second = await newSession(service);
    assert.deepEqual((await claim(second.id)).json, { issue: null });
  });

  it('stops handing out issues once a stop is requested, and shows the request', async () => {
    const session = await newSession(service);
    assert.equal((await key.post(`/v1/zun-sessions/${session.id}/claim-next`)).json.issue.issue_id, 'acme/web#4');
    assert.equal((await key.get('/v1/zun-sessions/active')).json.stop_requested_at, null);

    const stopped = await call(service.url, 'POST', '/__control/stop', { body: { login: 'octo' } });
    assert.equal(stopped.status, 200);
    const requestedAt = stopped.json.stop_requested_at;
    assert.match(requestedAt, /^\d{4}-\d\d-\d\dT/);
    assert.deepEqual((await key.post(`/v1/zun-sessions/${session.id}/claim-next`)).json, { issue: null });
    assert.equal((await key.get('/v1/zun-sessions/active')).json.stop_requested_at, requestedAt);
    assert.equal((await octoUser.get('/v1/github/ready-queue')).json.count, 2);

    // The phone's stop keeps the first request's time.
    service.state.advanceClock(5);
    assert.equal((await octoUser.post(`/v1/zun-sessions/${session.id}/stop`)).json.stop_requested_at, requestedAt);
    await key.patch(`/v1/zun-sessions/${session.id}`, { current_run_id: null, status: 'stopped' });
    assertApiError(await octoUser.post(`/v1/zun-sessions/${session.id}/stop`), 409, 'session_finished');
  });

  it('applies session updates and keeps an ended session as it ended', async () => {
    const session = await newSession(service);
    const path = `/v1/zun-sessions/${session.id}`;
    const run = (await key.post('/v1/runs', { agent: 'Claude Code', issue_id: 'acme/web#4', repo: 'acme/web', status: 'running', title: 'Oldest' })).json;

    const linked = await key.patch(path, { current_run_id: run.id });
    assert.equal(linked.status, 200);
    assert.match(linked.headers['content-type'], /^application\/json/);
    assert.equal(linked.json.current_run_id, run.id);
    const counted = await key.patch(path, { completed_count: 1, current_run_id: null, failed_count: 2, needs_input_count: 3 });
    assert.deepEqual(
      [counted.json.completed_count, counted.json.failed_count, counted.json.needs_input_count, counted.json.current_run_id],
      [1, 2, 3, null],
    );
    assert.equal((await key.patch(path, {})).status, 200);

    const refused = [
      [{ current_run_id: 'no-such-run' }, 'unknown_run'],
      [{ current_run_id: 7 }, 'invalid_field'],
      [{ completed_count: -1 }, 'invalid_field'],
      [{ failed_count: 1.5 }, 'invalid_field'],
      [{ status: 'cancelled' }, 'invalid_status'],
      [{ status: 'running' }, 'invalid_status'],
      [{ stop_requested_at: null }, 'unknown_field'],
    ];
    for (const [body, code] of refused) assertApiError(await key.patch(path, body), 400, code);
    assertApiError(await key.patch('/v1/zun-sessions/unknown', {}), 404, 'not_found');
    assertApiError(await otherKey.patch(path, {}), 404, 'not_found');

    const done = await key.patch(path, { current_run_id: null, status: 'done' });
    assert.equal(done.json.status, 'done');
    assert.notEqual(done.json.finished_at, null);
    // Marking it failed afterwards (recovery after a crash) is accepted and changes nothing.
    const recovered = await key.patch(path, { current_run_id: null, status: 'failed' });
    assert.equal(recovered.status, 200);
    assert.equal(recovered.json.status, 'done');
    assertApiError(await key.patch(path, { status: 'stopped' }), 409, 'session_finished');
    assertApiError(await key.patch(path, { completed_count: 9 }), 409, 'session_finished');
  });
});

describe('runs', () => {
  const create = (client_, overrides = {}, headers = {}) =>
    client_.post('/v1/runs', { agent: 'Claude Code', issue_id: 'acme/tool#12', repo: 'acme/tool', status: 'running', title: 'Second oldest', ...overrides }, { headers });

  it('allows needs_input -> running only, keeps finished runs terminal and answers 409 otherwise', async () => {
    // [name, created status, [patch body, expected HTTP status][]]
    const cases = [
      ['progress while running', 'running', [[{ progress: 'Working…' }, 200], [{ status: 'running', progress: 'Still' }, 200]]],
      ['the hook handler\'s round trip', 'running', [[{ status: 'needs_input', progress: 'Question?' }, 200], [{ status: 'running' }, 200], [{ status: 'done', report: '## Done' }, 200]]],
      ['needs input goes only back to running', 'running', [[{ status: 'needs_input' }, 200], [{ status: 'done' }, 409], [{ status: 'failed' }, 409], [{ status: 'needs_input' }, 409], [{ progress: 'a new question' }, 200], [{ status: 'running' }, 200]]],
      ['done is terminal', 'running', [[{ status: 'done', report: 'ok' }, 200], [{ status: 'running' }, 409], [{ progress: 'late' }, 409], [{}, 409]]],
      ['failed is terminal', 'running', [[{ report: 'broke', status: 'failed' }, 200], [{ status: 'failed' }, 409], [{ status: 'done' }, 409]]],
      ['queued starts running', 'queued', [[{ status: 'done' }, 409], [{ status: 'running' }, 200], [{ status: 'queued' }, 409]]],
      ['an empty update', 'running', [[{}, 200]]],
      ['bad updates', 'running', [[{ status: 'finished' }, 400], [{ progress: 5 }, 400], [{ report: {} }, 400], [{ status: 'running', note: 'x' }, 400], ['[]', 400]]],
    ];
    for (const [name, initial, steps] of cases) {
      const run = (await create(key, { status: initial })).json;
      for (const [index, [body, status]] of steps.entries()) {
        const res = await key.patch(`/v1/runs/${run.id}`, body);
        assert.equal(res.status, status, `${name}, step ${index + 1}: ${res.text}`);
        if (status === 409) assert.ok(['run_finished', 'invalid_transition'].includes(res.json.error.code), name);
        if (status === 200) assert.equal(res.json.id, run.id, name);
      }
    }
  });

  it('records what each update carries', async () => {
    const run = (await create(key)).json;
    assert.equal(run.status, 'running');
    await key.patch(`/v1/runs/${run.id}`, { progress: 'Claude Code is working in an isolated worktree…' });
    await key.patch(`/v1/runs/${run.id}`, { progress: 'Q?', report: 'R', status: 'needs_input' });
    const stored = (await key.get(`/v1/runs/${run.id}`)).json;
    assert.equal(stored.progress, 'Q?');
    assert.equal(stored.report, 'R');
    assert.equal(stored.status, 'needs_input');
    const history = service.state.snapshot().runs.find((r) => r.id === run.id).history.map((h) => h.status);
    assert.deepEqual(history, ['running', 'needs_input']);
    assertApiError(await otherKey.patch(`/v1/runs/${run.id}`, {}), 404, 'not_found');
    assertApiError(await key.patch('/v1/runs/unknown', {}), 404, 'not_found');
  });

  it('refuses malformed run creations', async () => {
    const cases = [
      [{ issue_id: '' }, 'invalid_field'],
      [{ issue_id: undefined }, 'invalid_field'],
      [{ title: null }, 'invalid_field'],
      [{ agent: '' }, 'invalid_field'],
      [{ status: 'done' }, 'invalid_status'],
      [{ repo: 3 }, 'invalid_field'],
      [{ number: 12 }, 'unknown_field'],
    ];
    for (const [overrides, code] of cases) assertApiError(await create(key, overrides), 400, code);
    assertApiError(await create(key, {}, { 'Idempotency-Key': 'x'.repeat(256) }), 400, 'invalid_idempotency_key');
  });

  it('answers the first answer again for the same idempotency key and body', async () => {
    const idem = { 'Idempotency-Key': 'session-1:acme/tool#12' };
    const first = await create(key, {}, idem);
    assert.equal(first.status, 201);
    // The run moves on; a repeat still gets the answer the first request got.
    await key.patch(`/v1/runs/${first.json.id}`, { status: 'done', report: 'Done' });
    const again = await create(key, {}, idem);
    assert.equal(again.status, 201);
    assert.deepEqual(again.json, first.json);
    // Member order does not matter.
    const reordered = await key.post('/v1/runs', { title: 'Second oldest', status: 'running', repo: 'acme/tool', issue_id: 'acme/tool#12', agent: 'Claude Code' }, { headers: idem });
    assert.equal(reordered.json.id, first.json.id);
    assertApiError(await create(key, { title: 'Changed' }, idem), 422, 'idempotency_key_reused');
    assert.equal(service.state.runs.size, 1);

    const other = await create(key, {}, { 'Idempotency-Key': 'session-2:acme/tool#12' });
    assert.notEqual(other.json.id, first.json.id);
    const noKeyA = await create(key);
    const noKeyB = await create(key);
    assert.notEqual(noKeyA.json.id, noKeyB.json.id);
    // Keys are per account.
    const mona = await create(otherKey, {}, idem);
    assert.equal(mona.status, 201);
    assert.notEqual(mona.json.id, first.json.id);
    assert.equal(service.state.runs.get(first.json.id).idempotencyKey, 'session-1:acme/tool#12');
  });
});

describe('idempotency keys on every POST', () => {
  const claimPath = (session) => `/v1/zun-sessions/${session.id}/claim-next`;
  const prBody = (issue) => ({ base: 'main', body: 'Did it.', head: `zun/x/${issue.number}`, issue_number: issue.number, repo: issue.repo, title: issue.title });
  const withKey = (value) => ({ headers: { 'Idempotency-Key': value } });

  it('hands out the same issue for a repeated claim and claims nothing more', async () => {
    const session = await newSession(service);
    const first = await key.post(claimPath(session), undefined, withKey(`${session.id}:claim:1`));
    assert.equal(first.status, 200);
    assert.equal(first.json.issue.issue_id, 'acme/web#4');
    const again = await key.post(claimPath(session), undefined, withKey(`${session.id}:claim:1`));
    assert.deepEqual([again.status, again.json], [200, first.json]);
    assert.deepEqual(service.state.sessions.get(session.id).claimedIssueIds, ['acme/web#4']);
    assert.equal(service.state.findIssue('acme/tool', 12).state, 'ready');
    // The next key is the next claim.
    const second = await key.post(claimPath(session), undefined, withKey(`${session.id}:claim:2`));
    assert.equal(second.json.issue.issue_id, 'acme/tool#12');
    const [kept] = service.state.snapshot().idempotencyKeys;
    assert.deepEqual(
      { account: kept.account, key: kept.key, method: kept.method, path: kept.path, status: kept.status, replays: kept.replays },
      { account: 'octo', key: `${session.id}:claim:1`, method: 'POST', path: claimPath(session), status: 200, replays: 1 },
    );
  });

  it('opens one draft pull request and releases once for repeated requests', async () => {
    const session = await newSession(service);
    const claimed = (await key.post(claimPath(session))).json.issue;
    const prKey = withKey(`${session.id}:${claimed.issue_id}:draft-pr`);
    const pr = await key.post(`/v1/zun-sessions/${session.id}/draft-pr`, prBody(claimed), prKey);
    assert.equal(pr.status, 201);
    const again = await key.post(`/v1/zun-sessions/${session.id}/draft-pr`, prBody(claimed), prKey);
    assert.deepEqual([again.status, again.json], [201, pr.json]);
    assert.equal(service.state.pullRequests.length, 1);

    const next = (await key.post(claimPath(session))).json.issue;
    const releaseKey = withKey(`${session.id}:${next.issue_id}:release`);
    const release = () => key.post(`/v1/zun-sessions/${session.id}/release-issue`, { issue_number: next.number, repo: next.repo }, releaseKey);
    const released = await release();
    assert.equal(released.status, 200);
    const repeated = await release();
    assert.deepEqual([repeated.status, repeated.json], [200, released.json]);
    // Without its key a second release is refused: the issue is no longer held.
    assertApiError(await key.post(`/v1/zun-sessions/${session.id}/release-issue`, { issue_number: next.number, repo: next.repo }), 409, 'not_claimed');
  });

  it('refuses a key reused for a different request, and bad keys', async () => {
    const session = await newSession(service);
    const claimKey = withKey(`${session.id}:claim:1`);
    const claimed = (await key.post(claimPath(session), undefined, claimKey)).json.issue;
    const cases = [
      ['another path', claimKey, `/v1/zun-sessions/${session.id}/release-issue`, { issue_number: claimed.number, repo: claimed.repo }, 422, 'idempotency_key_reused'],
      ['a body where there was none', claimKey, claimPath(session), {}, 422, 'idempotency_key_reused'],
      ['an empty key', withKey(''), claimPath(session), undefined, 400, 'invalid_idempotency_key'],
      ['a key of 256 characters', withKey('k'.repeat(256)), claimPath(session), undefined, 400, 'invalid_idempotency_key'],
    ];
    for (const [name, options, path, body, status, code] of cases) {
      const res = await key.post(path, body, options);
      assert.equal(res.status, status, name);
      assertApiError(res, status, code);
    }
    assert.equal(service.state.findIssue(claimed.repo, claimed.number).state, 'claimed');
    assert.deepEqual(service.state.sessions.get(session.id).claimedIssueIds, [claimed.issue_id]);
    // 255 characters are fine; the same key of another account is another key.
    assert.equal((await key.post(claimPath(session), undefined, withKey('k'.repeat(255)))).status, 200);
    const mona = await newSession(service, 'mona');
    const monaClaim = await otherKey.post(claimPath(mona), undefined, claimKey);
    assert.equal(monaClaim.json.issue.issue_id, 'mona/notes#1');
  });

  it('keeps no error answer: a repeat after the cause is gone is served afresh', async () => {
    await call(service.url, 'POST', '/__control/config', { body: { requireGithubToken: true } });
    const mona = await newSession(service, 'mona');
    const claimKey = withKey(`${mona.id}:claim:1`);
    assertApiError(await otherKey.post(claimPath(mona), undefined, claimKey), 409, 'github_not_connected');
    await monaUser.put('/v1/github/token', { token: 'gho_mona' });
    const res = await otherKey.post(claimPath(mona), undefined, claimKey);
    assert.equal(res.status, 200);
    assert.equal(res.json.issue.issue_id, 'mona/notes#1');
  });

  it('applies to requests made with a sign-in too', async () => {
    const idem = withKey('start-1');
    const started = await octoUser.post('/v1/zun-sessions', { agent: 'claude' }, idem);
    assert.equal(started.status, 201);
    const again = await octoUser.post('/v1/zun-sessions', { agent: 'claude' }, idem);
    assert.deepEqual([again.status, again.json.id], [201, started.json.id]);
    assertApiError(await octoUser.post('/v1/zun-sessions', { agent: 'claude' }), 409, 'session_active');
  });
});

describe('release and draft pull requests', () => {
  async function claimedSession() {
    const session = await newSession(service);
    const issue = (await key.post(`/v1/zun-sessions/${session.id}/claim-next`)).json.issue;
    return { session, issue };
  }

  it('releases a claimed issue without returning it to the queue', async () => {
    const { session, issue } = await claimedSession();
    const path = `/v1/zun-sessions/${session.id}/release-issue`;
    const res = await key.post(path, { issue_number: issue.number, repo: issue.repo });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { released: true, issue_id: 'acme/web#4' });
    assert.equal(service.state.findIssue('acme/web', 4).state, 'released');
    assert.equal((await key.post(`/v1/zun-sessions/${session.id}/claim-next`)).json.issue.issue_id, 'acme/tool#12');
    assert.deepEqual((await octoUser.get('/v1/github/ready-queue')).json.repos, ['acme/tool']);

    assertApiError(await key.post(path, { issue_number: 4, repo: 'acme/web' }), 409, 'not_claimed');
    assertApiError(await key.post(path, { issue_number: 20, repo: 'acme/tool' }), 409, 'not_claimed');
    assertApiError(await key.post(path, { issue_number: 99, repo: 'acme/tool' }), 404, 'not_found');
    assertApiError(await key.post(path, { issue_number: '12', repo: 'acme/tool' }), 400, 'invalid_field');
    assertApiError(await key.post(path, { issue_number: 12 }), 400, 'invalid_field');
    assertApiError(await otherKey.post(path, { issue_number: 12, repo: 'acme/tool' }), 404, 'not_found');
    // Repository names compare without letter case.
    assert.equal((await key.post(path, { issue_number: 12, repo: 'ACME/Tool' })).status, 200);
  });

  it('opens a draft pull request for a claimed issue and records it', async () => {
    const session = await newSession(service);
    const claim = () => key.post(`/v1/zun-sessions/${session.id}/claim-next`);
    await claim(); // acme/web#4
    const issue = (await claim()).json.issue; // acme/tool#12
    const body = {
      base: 'main',
      body: 'Did it.\n\nCloses #12',
      head: `zun/${session.id.replace(/[^A-Za-z0-9-]/g, '').slice(0, 24)}/acme-tool-issue-12`,
      issue_number: issue.number,
      repo: issue.repo,
      title: issue.title,
    };
    const path = `/v1/zun-sessions/${session.id}/draft-pr`;
    const res = await key.post(path, body);
    assert.equal(res.status, 201);
    assert.equal(res.json.url, 'https://github.com/acme/tool/pull/21');
    assert.equal(res.json.draft, true);
    const [recorded] = service.state.pullRequests;
    assert.deepEqual(
      { base: recorded.base, head: recorded.head, body: recorded.body, title: recorded.title, issue_number: recorded.issue_number, session_id: recorded.session_id },
      { base: 'main', head: body.head, body: body.body, title: 'Second oldest', issue_number: 12, session_id: session.id },
    );
    assert.equal(service.state.findIssue('acme/tool', 12).pullRequestUrl, res.json.url);
    assertApiError(await key.post(path, body), 409, 'not_claimed');

    const next = (await claim()).json.issue; // acme/tool#20
    const second = await key.post(path, { ...body, issue_number: next.number, title: next.title });
    assert.equal(second.json.url, 'https://github.com/acme/tool/pull/22');

    const refused = [
      [{ ...body, head: 'main' }, 'invalid_field'],
      [{ ...body, base: '' }, 'invalid_field'],
      [{ ...body, body: undefined }, 'invalid_field'],
      [{ ...body, draft: true }, 'unknown_field'],
    ];
    for (const [payload, code] of refused) assertApiError(await key.post(path, payload), 400, code);
  });
  it('lets a later session of the account finish an issue an earlier one claimed', async () => {
    const first = await newSession(service);
    const issue = (await key.post(`/v1/zun-sessions/${first.id}/claim-next`)).json.issue; // acme/web#4
    const other = (await key.post(`/v1/zun-sessions/${first.id}/claim-next`)).json.issue; // acme/tool#12
    assert.equal((await key.patch(`/v1/zun-sessions/${first.id}`, { current_run_id: null, status: 'done' })).status, 200);
    const later = await newSession(service);
    // Its run is created as any run is, whoever claimed the issue.
    const run = await key.post('/v1/runs', { agent: 'claude', issue_id: issue.issue_id, repo: issue.repo, status: 'running', title: issue.title });
    assert.equal(run.status, 201);
    const path = `/v1/zun-sessions/${later.id}/draft-pr`;
    const body = { base: 'main', body: 'Done.\n\nCloses #4', head: 'zun/first/acme-web-issue-4', issue_number: 4, repo: 'acme/web', title: issue.title };
    const pr = await key.post(path, body);
    assert.equal(pr.status, 201);
    assert.equal(pr.json.session_id, later.id);
    assert.equal(service.state.findIssue('acme/web', 4).state, 'pull_request');
    assertApiError(await key.post(path, body), 409, 'not_claimed');
    const released = await key.post(`/v1/zun-sessions/${later.id}/release-issue`, { issue_number: other.number, repo: other.repo });
    assert.equal(released.status, 200);
    // Never an issue no session of the account holds, nor through another account.
    assertApiError(await key.post(path, { ...body, issue_number: 20, repo: 'acme/tool' }), 409, 'not_claimed');
    assertApiError(await otherKey.post(path, body), 404, 'not_found');
  });
});

describe('a whole session as the back end drives it', () => {
  it('claims, records runs, opens a pull request, syncs counters and ends done', async () => {
    const session = (await octoUser.post('/v1/zun-sessions', { agent: 'claude' })).json;
    const sid = session.id;
    let completed = 0;
    for (;;) {
      const { issue } = (await key.post(`/v1/zun-sessions/${sid}/claim-next`)).json;
      if (!issue) break;
      const run = await key.post(
        '/v1/runs',
        { agent: 'Claude Code', issue_id: issue.issue_id, repo: issue.repo, status: 'running', title: issue.title },
        { headers: { 'Idempotency-Key': `${sid}:${issue.issue_id}` } },
      );
      assert.equal(run.status, 201);
      assert.equal((await key.patch(`/v1/zun-sessions/${sid}`, { current_run_id: run.json.id })).status, 200);
      assert.equal((await key.patch(`/v1/runs/${run.json.id}`, { progress: 'Claude Code is working in an isolated worktree…' })).status, 200);
      const pr = await key.post(`/v1/zun-sessions/${sid}/draft-pr`, {
        base: issue.default_branch, body: 'Report', head: `zun/x/${issue.number}`, issue_number: issue.number, repo: issue.repo, title: issue.title,
      });
      assert.equal(pr.status, 201);
      assert.equal((await key.patch(`/v1/runs/${run.json.id}`, { report: `Report\n\nDraft pull request: ${pr.json.url}`, status: 'done' })).status, 200);
      completed += 1;
      const counts = await key.patch(`/v1/zun-sessions/${sid}`, { completed_count: completed, current_run_id: null, failed_count: 0, needs_input_count: 0 });
      assert.equal(counts.json.completed_count, completed);
    }
    assert.equal(completed, 3);
    const active = (await key.get('/v1/zun-sessions/active')).json;
    assert.equal(active.stop_requested_at, null);
    const end = await key.patch(`/v1/zun-sessions/${sid}`, { current_run_id: null, status: 'done' });
    assert.equal(end.json.status, 'done');
    assert.equal((await key.get('/v1/zun-sessions/active')).text, 'null');
    const state = service.state.snapshot();
    assert.deepEqual(state.pullRequests.map((p) => p.url), [
      'https://github.com/acme/web/pull/5',
      'https://github.com/acme/tool/pull/21',
      'https://github.com/acme/tool/pull/22',
    ]);
    assert.ok(state.runs.every((r) => r.status === 'done'));
  });
});

describe('requests the service does not serve', () => {
  it('answers unknown paths, wrong methods, bad JSON and oversized bodies with JSON errors', async () => {
    assertApiError(await key.get('/v1/nothing-here'), 404, 'not_found');
    const wrongMethod = await key.delete('/v1/runs');
    assertApiError(wrongMethod, 405, 'method_not_allowed');
    assert.equal(wrongMethod.headers.allow, 'POST');
    assertApiError(await key.post('/v1/runs', '{"agent":'), 400, 'invalid_json');
    assertApiError(await key.post('/v1/runs', `"${'x'.repeat(1024 * 1024 + 10)}"`), 413, 'payload_too_large');
  });
});
