// Which answers a session waits out and which end it at once: a 503 is tried again
// unless the start input says "serviceWaitMinutes": 0; 401, 404 and 422 answers are
// never tried again, and the session ends "failed" with the service's text.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { assertWholeNight, runNight, story } from './night.mjs';

const ISSUES = 3;
const RUN_UPDATE = { method: 'PATCH', path: '/v1/runs/*' };
const CLAIM = { method: 'POST', path: '/v1/zun-sessions/*/claim-next' };
const DRAFT_PR = { method: 'POST', path: '/v1/zun-sessions/*/draft-pr' };
const CREATE_RUN = { method: 'POST', path: '/v1/runs' };
const error = (code, message) => ({ error: { code, message } });

// [name, start input, the request hit (the 2nd of its kind), its answer, the message
//  a failed session ends with (null: the night is waited out)]
const cases = [
  ['a 503 is waited out', {}, RUN_UPDATE, { status: 503 }, null],
  ['with serviceWaitMinutes 0 the first 503 fails the session', { serviceWaitMinutes: 0 }, RUN_UPDATE, { status: 503 }, /503/],
  [
    'a 401 ends the session at once with its text',
    {},
    CLAIM,
    { status: 401, body: error('invalid_key', 'The reporting key is not valid or was revoked.') },
    /401.*The reporting key is not valid or was revoked\./s,
  ],
  ['a 404 is not tried again', {}, DRAFT_PR, { status: 404, body: error('not_found', 'No ZUN session here.') }, /404.*No ZUN session here\./s],
  ['a 422 is not tried again', {}, CREATE_RUN, { status: 422, body: error('idempotency_key_reused', 'This key was used before.') }, /422.*This key was used before\./s],
];

describe('waited out or not', () => {
  for (const [name, input, request, answer, message] of cases) {
    test(name, async () => {
      const fault = { ...request, action: 'fail', after: 1, times: 1, ...answer };
      const night = await runNight({ issues: ISSUES, input, faults: [fault] });
      const why = story(night);
      const hit = night.log.filter(request);
      if (message === null) {
        assertWholeNight(night, ISSUES);
        assert.equal(hit.filter((r) => r.status === answer.status).length, 1, why);
        return;
      }
      assert.equal(night.code, 1, why);
      assert.equal(night.last.phase, 'failed', why);
      assert.match(night.last.message, message, why);
      // Asked once, never again.
      assert.equal(hit.length, 2, why);
      const session = night.state.sessions.find((s) => s.id === night.session.id);
      assert.equal(session.status, 'failed', why);
      // No run is left open: the one that was open ends "failed" with the error, unless
      // its own final update is what got no answer: that one waits in the journal for
      // the next start or recovery.
      const kept = (night.journal?.undelivered ?? []).filter((u) => u.kind === 'run').map((u) => u.id);
      for (const run of night.state.runs) {
        if (run.status === 'running' && kept.includes(run.id)) continue;
        assert.ok(['done', 'failed'].includes(run.status), `run of ${run.issue_id} is ${run.status}\n${why}`);
        if (run.status === 'failed') assert.match(run.report, message, why);
      }
      if (answer.status === 503) assert.equal(kept.length, 1, `the refused final update is kept\n${why}`);
    });
  }
});

