// Whole nights against an unsteady service: each row's fault strikes once (or for a
// few seconds) in the middle of a queue, and the session must still end "done" with
// every issue worked exactly once.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { assertWholeNight, issueId, runNight, story } from './night.mjs';

const ISSUES = 6;
const CLAIM = '/v1/zun-sessions/*/claim-next';
const DRAFT_PR = '/v1/zun-sessions/*/draft-pr';
// Every service path of the session: one pattern per depth.
const EVERY_PATH = ['/v1/*', '/v1/*/*', '/v1/*/*/*'];

const keysOf = (requests) => requests.map((r) => r.headers['idempotency-key']);

// Resolves once `count` claims were answered, then adds `faults` (in-process: a
// refusal closes the listener the control interface shares).
const afterClaims = (count, faults) => async ({ service, signal }) => {
  await service.log.waitFor({ method: 'POST', path: CLAIM, count, signal });
  for (const fault of faults) service.faults.add(fault);
};

const rows = [
  {
    name: 'one 503 answer to a run update in the middle of the night',
    faults: [{ method: 'PATCH', path: '/v1/runs/*', action: 'fail', status: 503, after: 6, times: 1 }],
    check(night) {
      const updates = night.log.filter({ method: 'PATCH', path: '/v1/runs/*' });
      assert.deepEqual(updates.map((r) => r.status).filter((s) => s !== 200), [503]);
      // The refused update is sent again as it was.
      assert.deepEqual(updates[7].body, updates[6].body);
      assert.equal(updates[7].path, updates[6].path);
    },
  },
  {
    name: 'one dropped connection (reset) on the 4th claim',
    faults: [{ path: CLAIM, action: 'reset', after: 3, times: 1 }],
    check(night) {
      const claims = night.log.filter({ method: 'POST', path: CLAIM });
      assert.deepEqual(claims.map((r) => r.outcome === 'closed'), claims.map((_, i) => i === 3));
      assert.deepEqual(keysOf(claims.slice(3, 5)), [`${night.session.id}:claim:4`, `${night.session.id}:claim:4`]);
    },
  },
  {
    name: 'the answer to a claim lost after the service acted: the retry gets the same issue',
    faults: [{ path: CLAIM, action: 'lost', after: 2, times: 1 }],
    check(night) {
      const claims = night.log.filter({ method: 'POST', path: CLAIM });
      assert.deepEqual([claims[2].outcome, claims[2].status], ['lost', 200]);
      const key = `${night.session.id}:claim:3`;
      assert.deepEqual(keysOf(claims.slice(2, 4)), [key, key]);
      assert.equal(night.state.idempotencyKeys.find((k) => k.key === key).replays, 1);
    },
  },
  {
    name: 'the answer to a draft pull request lost after the service acted: one pull request',
    faults: [{ path: DRAFT_PR, action: 'lost', after: 1, times: 1 }],
    check(night) {
      const drafts = night.log.filter({ method: 'POST', path: DRAFT_PR });
      assert.deepEqual([drafts[1].outcome, drafts[1].status], ['lost', 201]);
      const key = `${night.session.id}:${issueId(2)}:draft-pr`;
      assert.deepEqual(keysOf(drafts.slice(1, 3)), [key, key]);
      assert.equal(night.state.idempotencyKeys.find((k) => k.key === key).replays, 1);
    },
  },
  {
    name: '502 from a gateway for 5 seconds',
    during: afterClaims(
      2,
      EVERY_PATH.map((path) => ({ path, action: 'fail', status: 502, body: '<html><body>502 Bad Gateway</body></html>', contentType: 'text/html', seconds: 5 })),
    ),
    check(night) {
      assert.ok(night.requests.some((r) => r.status === 502), 'the gateway answered 502');
    },
  },
  {
    name: 'connections refused for 5 seconds',
    during: afterClaims(2, [{ action: 'refuse', seconds: 5 }]),
    check(night) {
      assert.equal(night.faults.length, 1, 'the refusal started');
    },
  },
  {
    name: 'one claim that hangs past the time limit',
    env: { ZUN_VELTO_SERVICE_TIMEOUT_MS: '3000' },
    faults: [{ path: CLAIM, action: 'hang', after: 1, times: 1 }],
    check(night) {
      const claims = night.log.filter({ method: 'POST', path: CLAIM });
      assert.equal(claims[1].outcome, 'closed', 'the session gave up on the held claim');
      assert.deepEqual(keysOf(claims.slice(1, 3)), [`${night.session.id}:claim:2`, `${night.session.id}:claim:2`]);
    },
  },
];

describe('a whole night survives', () => {
  for (const row of rows) {
    test(row.name, async () => {
      const night = await runNight({ issues: ISSUES, faults: row.faults, env: row.env, during: row.during });
      assertWholeNight(night, ISSUES);
      try {
        row.check(night);
      } catch (error) {
        error.message += `\n${story(night)}`;
        throw error;
      }
    });
  }
});
