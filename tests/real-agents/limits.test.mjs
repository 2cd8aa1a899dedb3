// The agents' real command-line programs meeting their service's limits, offline: a
// usage limit is waited out and the agent runs again, a temporary error is tried again,
// a lost sign-in ends the session. ZUN_VELTO_LIMIT_WAIT_SECONDS shortens every wait.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { realAgentsMissing } from './agents.mjs';
import { REPO, runSession } from './session-run.mjs';

const missing = await realAgentsMissing();
const WAIT_SECONDS = 3;

// A subscription-style sign-in: an OAuth token and no API key; the zone named in
// Claude Code's texts, and the local zone of Codex's.
const limitEnv = {
  TZ: 'UTC',
  ZUN_VELTO_LIMIT_WAIT_SECONDS: String(WAIT_SECONDS),
  CLAUDE_CODE_MAX_RETRIES: '2',
  CLAUDE_CODE_OAUTH_TOKEN: 'oauth-token-offline',
  ANTHROPIC_API_KEY: undefined,
};

// "20:17", or "20:17 on Dec 16" when not today: the reset cut to its minute, plus 2.
function waitEndClock(resetEpoch, now = new Date()) {
  const end = new Date((Math.floor(resetEpoch / 60) * 60 + 120) * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  const clock = `${pad(end.getUTCHours())}:${pad(end.getUTCMinutes())}`;
  if (end.toISOString().slice(0, 10) === now.toISOString().slice(0, 10)) return clock;
  return `${clock} on ${end.toLocaleString('en-US', { month: 'short', timeZone: 'UTC' })} ${end.getUTCDate()}`;
}

const workingRequests = (model) => model.requests.filter((r) => Array.isArray(r.body?.tools) && r.body.tools.length > 0);
const progressTexts = new Set();
const watchProgress = (state) => state.runs.forEach((r) => r.progress && progressTexts.add(r.progress));

function assertDoneAfterOneSetback(run, setback, waitReason) {
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.state.pullRequests.length, 1);
  assert.equal(run.state.sessions[0].status, 'done');
  assert.equal(run.state.sessions[0].failed_count, 0);
  assert.equal(run.journal.phase, 'done');
  assert.equal(run.journal.failedCount, 0);
  assert.equal(run.journal.completedCount, 1);
  const [item] = run.journal.items;
  assert.equal(item.status, 'done');
  assert.deepEqual(item.attempts.map((a) => a.setback), [setback, null]);
  assert.deepEqual(item.waits.map((w) => [w.reason, w.stopped]), [[waitReason, false]]);
  const waited = (Date.parse(item.waits[0].until) - Date.parse(item.waits[0].from)) / 1000;
  assert.ok(waited >= WAIT_SECONDS - 1 && waited < 120, `waited ${waited} s`);
}

describe('usage limits and service errors of the real agent programs', { skip: missing ?? false, timeout: 300_000 }, () => {
  test('Claude Code: a 5-hour limit is waited out and the issue ends done, nothing counted', async () => {
    progressTexts.clear();
    const reset = Math.floor(Date.now() / 1000) + 40 * 60;
    const run = await runSession(
      'claude',
      (worktree) => [
        {
          status: 429,
          headers: {
            'anthropic-ratelimit-unified-status': 'rejected',
            'anthropic-ratelimit-unified-reset': String(reset),
            'anthropic-ratelimit-unified-representative-claim': 'five_hour',
          },
          body: { type: 'error', error: { type: 'rate_limit_error', message: 'Rate limited.' } },
        },
        { tool: 'Write', input: { file_path: path.join(worktree, 'hello.txt'), content: 'hello\n' } },
        { text: 'DONE\n\nAdded hello.txt.' },
      ],
      // The run after the wait passes the repository's check as a first run would.
      { checks: { [REPO]: 'test -f hello.txt' } },
      { env: limitEnv, onState: watchProgress },
    );
    try {
      assertDoneAfterOneSetback(run, 'usage_limit', 'usage_limit');
      const [item] = run.journal.items;
      assert.deepEqual(item.check.attempts.map((a) => a.result), ['passed']);
      assert.match(item.attempts[0].message, /^You've hit your 5-hour limit · resets \d{1,2}(:\d\d)?[ap]m \(UTC\)$/);
      assert.ok(progressTexts.has(`Waiting for the Claude Code usage limit to reset at ${waitEndClock(reset)} (local time)`),
        [...progressTexts].join('\n'));
      // One request hit the limit; the next run's prompt carries the note.
      const working = workingRequests(run.model);
      assert.equal(working[0].headers.authorization, 'Bearer oauth-token-offline');
      assert.doesNotMatch(JSON.stringify(working[0].body), /cut short by a usage limit/);
      assert.match(JSON.stringify(working[1].body), /cut short by a usage limit/);
    } finally {
      await run.cleanup();
    }
  });

  test('Codex: a usage limit is waited out and the issue ends done, nothing counted', async () => {
    progressTexts.clear();
    const reset = Math.floor(Date.now() / 1000) + 40 * 60;
    const run = await runSession(
      'codex',
      () => [
        { status: 429, body: { error: { type: 'usage_limit_reached', plan_type: 'plus', resets_at: reset } } },
        { shell: 'echo hello > hello.txt' },
        { text: 'DONE\n\nAdded hello.txt.' },
      ],
      {},
      { env: limitEnv, onState: watchProgress },
    );
    try {
      assertDoneAfterOneSetback(run, 'usage_limit', 'usage_limit');
      assert.match(run.journal.items[0].attempts[0].message, /^You’ve hit your usage limit\..* try again at ([A-Z][a-z]{2} \d{1,2}(st|nd|rd|th), \d{4} )?\d{1,2}:\d\d [AP]M\.$/);
      assert.ok(progressTexts.has(`Waiting for the Codex usage limit to reset at ${waitEndClock(reset)} (local time)`),
        [...progressTexts].join('\n'));
      assert.match(JSON.stringify(workingRequests(run.model).at(-2).body), /cut short by a usage limit/);
    } finally {
      await run.cleanup();
    }
  });

  test('Claude Code: a 529 its own retries do not get past is tried again once, then done', async () => {
    const overloaded = { status: 529, body: { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } } };
    const run = await runSession(
      'claude',
      (worktree) => [
        overloaded,
        overloaded,
        overloaded,
        { tool: 'Write', input: { file_path: path.join(worktree, 'hello.txt'), content: 'hello\n' } },
        { text: 'DONE\n\nAdded hello.txt.' },
      ],
      {},
      { env: limitEnv },
    );
    try {
      assertDoneAfterOneSetback(run, 'temporary', 'temporary');
      assert.match(run.journal.items[0].attempts[0].message, /^API Error: 529 Overloaded\./);
      assert.match(JSON.stringify(workingRequests(run.model)[3].body), /cut short by a temporary error/);
    } finally {
      await run.cleanup();
    }
  });

  test('Claude Code: a 401 ends the session failed at once; the rest of the queue is left alone', async () => {
    const run = await runSession(
      'claude',
      () => [{ status: 401, body: { type: 'error', error: { type: 'authentication_error', message: 'invalid token' } } }],
      {},
      {
        env: limitEnv,
        issues: [
          { repo: REPO, number: 1, title: 'Add hello.txt', body: 'Create hello.txt saying hello.' },
          { repo: REPO, number: 2, title: 'Add bye.txt', body: 'Create bye.txt saying bye.' },
        ],
      },
    );
    try {
      assert.notEqual(run.code, 0);
      assert.equal(run.state.sessions[0].status, 'failed');
      assert.equal(run.journal.phase, 'failed');
      assert.match(run.journal.message, /^Claude Code is no longer signed in, .*Run `claude` once in a terminal/);
      assert.equal(run.journal.items.length, 1);
      const [item] = run.journal.items;
      assert.equal(item.status, 'failed');
      assert.deepEqual(item.attempts.map((a) => a.setback), ['signed_out']);
      assert.equal(item.waits, undefined);
      assert.equal(run.state.runs.length, 1);
      const second = run.state.issues.find((i) => i.number === 2);
      assert.ok(!second.claimed_by_session, JSON.stringify(second));
      assert.equal(run.state.pullRequests.length, 0);
    } finally {
      await run.cleanup();
    }
  });
});
