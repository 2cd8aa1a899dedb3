// The handler run as Claude Code runs it: one process per event, the event as JSON on
// standard input, a real git checkout and a real HTTP service on 127.0.0.1.
import assert from 'node:assert/strict';
import {
  chmodSync,
  chownSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import {
  FIX_HINT,
  HOOK,
  STATE_FOLDER,
  git,
  makeRepo,
  makeSandbox,
  noticeLine,
  runHook,
  runLateEvent,
  runProcess,
  startService,
  tempDir,
} from './helpers.mjs';

const services = [];
after(() => Promise.all(services.map((service) => service.close())));

async function service(respond) {
  const started = await startService(respond);
  services.push(started);
  return started;
}

async function whichGit() {
  const found = await runProcess('sh', ['-c', 'command -v git']);
  return found.stdout.trim();
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// A sandbox, a service and a checkout, with `send(event)` filling in the session id
// and working folder.
async function session({ branch = 'feat/35-foo', sessionId = 'sess-1', key = 'zk_test', extraEnv = {}, respond } = {}) {
  const box = makeSandbox();
  const api = await service(respond);
  const repo = await makeRepo({ branch });
  const env = box.env({ ZUN_API: api.api, ...(key ? { ZUN_KEY: key } : {}), ...extraEnv });
  const send = (event) => runHook({ session_id: sessionId, cwd: repo, ...event }, { env });
  return { box, api, repo, env, send, sessionId };
}

function assertQuiet(result) {
  assert.equal(result.code, 0);
  assert.equal(result.stdout, '');
}

// The groups below are independent of each other: run them side by side.
describe('hook handler events', { concurrency: 2 }, () => {
  describe('SessionStart', { concurrency: 3 }, () => {
    it('creates the run for an issue branch and records it', async () => {
      const s = await session();
      const result = await s.send({ hook_event_name: 'SessionStart' });
      assertQuiet(result);
      assert.equal(result.stderr, 'zun-hook: reporting run run-1 for acme/tool#35\n');
      assert.equal(s.api.requests.length, 1);
      const [request] = s.api.requests;
      assert.equal(request.method, 'POST');
      assert.equal(request.url, '/v1/runs');
      assert.equal(request.headers.authorization, 'Bearer zk_test');
      assert.equal(request.headers['content-type'], 'application/json');
      assert.match(request.headers['idempotency-key'], UUID);
      assert.deepEqual(request.body, { issue_id: 'acme/tool#35', title: 'acme/tool#35', agent: 'claude-code', status: 'running' });
      assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'running' });
    });

    it('uses ZUN_TITLE and ZUN_AGENT, and a fresh idempotency key per creation', async () => {
      const s = await session({ extraEnv: { ZUN_TITLE: 'Fix the parser', ZUN_AGENT: 'my-agent' } });
      await s.send({ hook_event_name: 'SessionStart' });
      await runHook({ hook_event_name: 'SessionStart', session_id: 'sess-2', cwd: s.repo }, { env: s.env });
      assert.equal(s.api.requests.length, 2);
      assert.deepEqual(s.api.requests[0].body, { issue_id: 'acme/tool#35', title: 'Fix the parser', agent: 'my-agent', status: 'running' });
      assert.notEqual(s.api.requests[0].headers['idempotency-key'], s.api.requests[1].headers['idempotency-key']);
    });

    it('on main without a pull request shows the notice once and records the branch', async () => {
      const s = await session({ branch: 'main' });
      const result = await s.send({ hook_event_name: 'SessionStart' });
      assert.equal(result.code, 0);
      assert.equal(
        result.stdout,
        noticeLine(`zun.velto is not reporting this session - nothing on branch \`main\` points at an issue. ${FIX_HINT}`),
      );
      assert.equal(result.stderr, 'zun-hook: not reporting: nothing on branch `main` points at an issue\n');
      assert.equal(s.api.requests.length, 0);
      assert.deepEqual(s.box.readState('sess-1'), { unreported: true, branch: 'main' });
    });

    it('outside a repository names the reason in the notice', async () => {
      const s = await session();
      const plain = join(s.box.root, 'plain');
      mkdirSync(plain);
      const result = await runHook({ hook_event_name: 'SessionStart', session_id: 'p', cwd: plain }, { env: s.env });
      assert.equal(
        result.stdout,
        noticeLine(`zun.velto is not reporting this session - this directory is not a git repository. ${FIX_HINT}`),
      );
      assert.deepEqual(s.box.readState('p'), { unreported: true, branch: null });
    });

    it('a second SessionStart for the same session does nothing', async () => {
      const s = await session();
      await s.send({ hook_event_name: 'SessionStart' });
      const again = await s.send({ hook_event_name: 'SessionStart', source: 'resume' });
      assertQuiet(again);
      assert.equal(again.stderr, '');
      assert.equal(s.api.requests.length, 1);
      assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'running' });
    });

    it('a second SessionStart on an unreported session shows nothing again', async () => {
      const s = await session({ branch: 'main' });
      await s.send({ hook_event_name: 'SessionStart' });
      const again = await s.send({ hook_event_name: 'SessionStart' });
      assertQuiet(again);
    });

    it('an unreadable state file counts as no state', async () => {
      const s = await session();
      mkdirSync(s.box.stateDir, { recursive: true });
      writeFileSync(s.box.statePath('sess-1'), '{ broken');
      await s.send({ hook_event_name: 'SessionStart' });
      assert.equal(s.api.requests.length, 1);
      assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'running' });
    });

    it('takes the working folder from cwd, else its own', async () => {
      const s = await session();
      const result = await runHook({ hook_event_name: 'SessionStart', session_id: 'no-cwd' }, { env: s.env, cwd: s.repo });
      assert.equal(result.code, 0);
      assert.equal(s.api.requests[0].body.issue_id, 'acme/tool#35');
    });

    it('reports a state file that cannot be written and goes on', async () => {
      const s = await session();
      writeFileSync(s.box.stateDir, 'a file where the folder should be');
      const result = await s.send({ hook_event_name: 'SessionStart' });
      assertQuiet(result);
      const lines = result.stderr.trimEnd().split('\n');
      assert.match(lines[0], /^zun-hook: could not persist run state \(.+\)$/);
      assert.equal(lines[1], 'zun-hook: reporting run run-1 for acme/tool#35');
    });
  });

  describe('late resolution on UserPromptSubmit', { concurrency: 3 }, () => {
    it('reports the session once it moves to an issue branch', async () => {
      const s = await session({ branch: 'main' });
      await s.send({ hook_event_name: 'SessionStart' });

      const steady = await s.send({ hook_event_name: 'UserPromptSubmit', prompt: 'hello' });
      assertQuiet(steady);
      assert.equal(steady.stderr, '');
      assert.equal(s.api.requests.length, 0);

      await git(s.repo, 'checkout', '-q', '-b', 'fix/12-bar');
      const moved = await s.send({ hook_event_name: 'UserPromptSubmit', prompt: 'secret prompt text' });
      assert.equal(moved.code, 0);
      assert.equal(moved.stdout, noticeLine('zun.velto is now reporting this session as acme/tool#12.'));
      assert.equal(s.api.requests.length, 1);
      assert.equal(s.api.requests[0].method, 'POST');
      assert.equal(s.api.requests[0].body.issue_id, 'acme/tool#12');
      assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'running' });

      const next = await s.send({ hook_event_name: 'UserPromptSubmit', prompt: 'secret prompt text' });
      assertQuiet(next);
      assert.equal(s.api.requests.length, 2);
      assert.equal(s.api.requests[1].method, 'PATCH');
      assert.equal(s.api.requests[1].url, '/v1/runs/run-1');
      assert.deepEqual(s.api.requests[1].body, { status: 'running', progress: 'Working\u2026' });
      assert.ok(s.api.requests.every((request) => !request.text.includes('secret prompt text')));
    });

    it('shows the notice again, naming the new branch, when it resolves to nothing either', async () => {
      const s = await session({ branch: 'main' });
      await s.send({ hook_event_name: 'SessionStart' });
      await git(s.repo, 'checkout', '-q', '-b', 'experiment');
      const moved = await s.send({ hook_event_name: 'UserPromptSubmit' });
      assert.equal(
        moved.stdout,
        noticeLine(`zun.velto is not reporting this session - nothing on branch \`experiment\` points at an issue. ${FIX_HINT}`),
      );
      assert.deepEqual(s.box.readState('sess-1'), { unreported: true, branch: 'experiment' });
      const steady = await s.send({ hook_event_name: 'UserPromptSubmit' });
      assertQuiet(steady);
      assert.equal(s.api.requests.length, 0);
    });

    it('a detached HEAD counts as a branch change from main', async () => {
      const s = await session({ branch: 'main' });
      await s.send({ hook_event_name: 'SessionStart' });
      await git(s.repo, 'checkout', '-q', '--detach');
      const moved = await s.send({ hook_event_name: 'UserPromptSubmit' });
      assert.equal(
        moved.stdout,
        noticeLine(`zun.velto is not reporting this session - HEAD is detached, so there is no branch name to read an issue from. ${FIX_HINT}`),
      );
      assert.deepEqual(s.box.readState('sess-1'), { unreported: true, branch: null });
    });

    it('inside a .git folder stays quiet after the first notice, at one git call per prompt', async () => {
      const s = await session();
      const inside = join(s.repo, '.git');
      const start = await runHook({ hook_event_name: 'SessionStart', session_id: 'g', cwd: inside }, { env: s.env });
      assert.equal(
        start.stdout,
        noticeLine(`zun.velto is not reporting this session - this directory is not a git repository. ${FIX_HINT}`),
      );
      assert.deepEqual(s.box.readState('g'), { unreported: true, branch: null });
      // A `git` first on PATH that logs each call before running the real one.
      const calls = join(s.box.root, 'git-calls');
      writeFileSync(join(s.box.bin, 'git'), `#!/bin/sh\necho "$*" >> '${calls}'\nexec '${await whichGit()}' "$@"\n`, { mode: 0o755 });
      for (let prompt = 0; prompt < 2; prompt += 1) {
        const result = await runHook({ hook_event_name: 'UserPromptSubmit', session_id: 'g', cwd: inside }, { env: s.env });
        assertQuiet(result);
        assert.equal(result.stderr, '');
      }
      assert.deepEqual(readFileSync(calls, 'utf8').trim().split('\n'), Array(2).fill(`-C ${inside} rev-parse --is-inside-work-tree --abbrev-ref HEAD`));
      assert.deepEqual(s.box.readState('g'), { unreported: true, branch: null });
      assert.equal(s.api.requests.length, 0);
    });

    it('keeps the old branch after a failed creation and tries again at the next prompt', async () => {
      let refuse = true;
      const s = await session({ branch: 'main', respond: () => (refuse ? { status: 503, json: {} } : undefined) });
      await s.send({ hook_event_name: 'SessionStart' });
      await git(s.repo, 'checkout', '-q', '-b', 'fix/12-bar');
      const failed = await s.send({ hook_event_name: 'UserPromptSubmit' });
      assertQuiet(failed);
      assert.equal(failed.stderr, 'zun-hook: could not create the run (POST /runs -> 503)\n');
      assert.deepEqual(s.box.readState('sess-1'), { unreported: true, branch: 'main' });

      refuse = false;
      const retried = await s.send({ hook_event_name: 'UserPromptSubmit' });
      assert.equal(retried.stdout, noticeLine('zun.velto is now reporting this session as acme/tool#12.'));
      assert.equal(s.api.requests.length, 2);
    });

    it('without state does nothing', async () => {
      const s = await session();
      const result = await s.send({ hook_event_name: 'UserPromptSubmit' });
      assertQuiet(result);
      assert.equal(s.api.requests.length, 0);
      assert.equal(existsSync(s.box.stateDir), false);
    });
  });

  describe('Notification', { concurrency: 3 }, () => {
    // Claude Code sends the kind as `notification_type`; `type` is read when it is missing.
    const cases = [
      {
        name: 'idle prompt as Claude Code sends it',
        event: { notification_type: 'idle_prompt', message: 'Claude is waiting for your input', transcript_path: '/x.jsonl' },
        body: { status: 'needs_input', progress: 'Claude is waiting for your input' },
      },
      { name: 'idle prompt without a message', event: { notification_type: 'idle_prompt', message: '' }, body: { status: 'needs_input', progress: 'Claude is waiting for your input.' } },
      { name: 'idle prompt named by `type` alone', event: { type: 'idle_prompt', message: 'Which database?' }, body: { status: 'needs_input', progress: 'Which database?' } },
      { name: 'permission prompt', event: { notification_type: 'permission_prompt', message: 'Claude needs your permission to use Bash' }, body: null },
      { name: '`notification_type` wins over `type`', event: { notification_type: 'permission_prompt', type: 'idle_prompt', message: 'Allow Bash?' }, body: null },
      { name: 'no kind', event: { message: 'hi' }, body: null },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const s = await session();
        await s.send({ hook_event_name: 'SessionStart' });
        const result = await s.send({ hook_event_name: 'Notification', ...c.event });
        assertQuiet(result);
        if (c.body === null) {
          assert.equal(s.api.requests.length, 1);
          assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'running' });
        } else {
          assert.equal(s.api.requests.length, 2);
          assert.equal(s.api.requests[1].method, 'PATCH');
          assert.equal(s.api.requests[1].url, '/v1/runs/run-1');
          assert.deepEqual(s.api.requests[1].body, c.body);
          assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'needs_input' });
        }
      });
    }

    it('sends nothing for an unreported session', async () => {
      const s = await session({ branch: 'main' });
      await s.send({ hook_event_name: 'SessionStart' });
      const result = await s.send({ hook_event_name: 'Notification', notification_type: 'idle_prompt' });
      assertQuiet(result);
      assert.equal(s.api.requests.length, 0);
    });

    it('leaves lastStatus unchanged when the update fails', async () => {
      const s = await session({ respond: (request) => (request.method === 'PATCH' ? { status: 409, json: {} } : undefined) });
      await s.send({ hook_event_name: 'SessionStart' });
      const result = await s.send({ hook_event_name: 'Notification', notification_type: 'idle_prompt' });
      assertQuiet(result);
      assert.equal(result.stderr, 'zun-hook: could not set status needs_input (PATCH /runs/run-1 -> 409)\n');
      assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'running' });
    });

    // "." and ".." would be dot segments, which a server resolves away from /runs/.
    const runIds = [
      ['a/b c?d', 'a%2Fb%20c%3Fd'],
      ['.', '%2E'],
      ['..', '%2E%2E'],
      ['...', '...'],
      ['.a.', '.a.'],
    ];
    for (const [id, segment] of runIds) {
      it(`escapes the run id ${JSON.stringify(id)} as one path segment`, async () => {
        const s = await session({ respond: (request) => (request.method === 'POST' ? { status: 201, json: { id } } : undefined) });
        await s.send({ hook_event_name: 'SessionStart' });
        await s.send({ hook_event_name: 'Notification', notification_type: 'idle_prompt' });
        await s.send({ hook_event_name: 'SessionEnd' });
        assert.deepEqual(
          s.api.requests.map((request) => `${request.method} ${request.url}`),
          ['POST /v1/runs', `PATCH /v1/runs/${segment}`, `PATCH /v1/runs/${segment}`, `PATCH /v1/runs/${segment}`],
        );
      });
    }
  });

  describe('SessionEnd', { concurrency: 3 }, () => {
    it('after needs_input sends running, then done with the report, and forgets the session', async () => {
      const s = await session();
      await s.send({ hook_event_name: 'SessionStart' });
      await s.send({ hook_event_name: 'Notification', notification_type: 'idle_prompt', message: 'Proceed?' });
      const result = await s.send({ hook_event_name: 'SessionEnd', reason: 'logout' });
      assertQuiet(result);
      const patches = s.api.requests.slice(2);
      assert.deepEqual(
        patches.map((request) => [request.method, request.url, request.body]),
        [
          ['PATCH', '/v1/runs/run-1', { status: 'running' }],
          ['PATCH', '/v1/runs/run-1', { status: 'done', report: '## Session finished\n\n- Agent: claude-code\n- Ended: logout\n' }],
        ],
      );
      assert.equal(patches[1].headers.authorization, 'Bearer zk_test');
      assert.equal(patches[1].headers['idempotency-key'], undefined);
      assert.equal(existsSync(s.box.statePath('sess-1')), false);
    });

    it('while running sends only done; an empty reason reads "session end"', async () => {
      const s = await session({ extraEnv: { ZUN_AGENT: 'codex-ish' } });
      await s.send({ hook_event_name: 'SessionStart' });
      await s.send({ hook_event_name: 'SessionEnd', reason: '' });
      assert.equal(s.api.requests.length, 2);
      assert.deepEqual(s.api.requests[1].body, { status: 'done', report: '## Session finished\n\n- Agent: codex-ish\n- Ended: session end\n' });
    });

    it('forgets the session even when done cannot be reported', async () => {
      const s = await session({ respond: (request) => (request.method === 'PATCH' ? { status: 500, json: {} } : undefined) });
      await s.send({ hook_event_name: 'SessionStart' });
      const result = await s.send({ hook_event_name: 'SessionEnd', reason: 'clear' });
      assertQuiet(result);
      assert.equal(result.stderr, 'zun-hook: could not report done (PATCH /runs/run-1 -> 500)\n');
      assert.equal(existsSync(s.box.statePath('sess-1')), false);
    });

    it('deletes the state of an unreported session without calling the service', async () => {
      const s = await session({ branch: 'main' });
      await s.send({ hook_event_name: 'SessionStart' });
      const result = await s.send({ hook_event_name: 'SessionEnd', reason: 'other' });
      assertQuiet(result);
      assert.equal(s.api.requests.length, 0);
      assert.equal(existsSync(s.box.statePath('sess-1')), false);
    });

    it('without state does nothing', async () => {
      const s = await session();
      const result = await s.send({ hook_event_name: 'SessionEnd' });
      assertQuiet(result);
      assert.equal(s.api.requests.length, 0);
    });
  });

  // The temporary folder is shared with other users: state is kept only in a folder of
  // this user's own, where nobody else can read, plant or replace a session's state.
  describe('the state folder', { concurrency: 3 }, () => {
    const mode = (path) => statSync(path).mode & 0o777;
    const asRoot = { skip: process.getuid() !== 0 && 'only root can give a folder or file to another user' };
    const OTHER_USER = 65534;

    it("is made for this user alone (0700), with state files only this user can read (0600)", async () => {
      const s = await session();
      await s.send({ hook_event_name: 'SessionStart' });
      assert.equal(mode(s.box.stateDir), 0o700);
      assert.equal(mode(s.box.statePath('sess-1')), 0o600);
      await s.send({ hook_event_name: 'Notification', notification_type: 'idle_prompt' });
      assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'needs_input' });
      assert.equal(mode(s.box.statePath('sess-1')), 0o600);
      assert.deepEqual(readdirSync(s.box.stateDir), ['sess-1.json']);
    });

    // Left open to all, the folder may hold what another user put there meanwhile.
    const planted = [
      {
        name: 'a symbolic link to a state elsewhere',
        plant(s) {
          const elsewhere = join(s.box.root, 'elsewhere.json');
          writeFileSync(elsewhere, JSON.stringify({ runId: 'run-of-another', lastStatus: 'running' }));
          symlinkSync(elsewhere, s.box.statePath('sess-1'));
        },
      },
      {
        name: "a state file of another user's",
        options: asRoot,
        plant(s) {
          writeFileSync(s.box.statePath('sess-1'), JSON.stringify({ runId: 'run-of-another', lastStatus: 'running' }));
          chownSync(s.box.statePath('sess-1'), OTHER_USER, OTHER_USER);
        },
      },
    ];
    for (const c of planted) {
      it(`of this user's but open to all is narrowed to 0700, and ${c.name} in it is not read`, c.options ?? {}, async () => {
        const s = await session();
        mkdirSync(s.box.stateDir);
        chmodSync(s.box.stateDir, 0o777);
        c.plant(s);
        const prompt = await s.send({ hook_event_name: 'UserPromptSubmit' });
        assertQuiet(prompt);
        assert.equal(prompt.stderr, '');
        assert.equal(mode(s.box.stateDir), 0o700);
        assert.equal(s.api.requests.length, 0);

        const start = await s.send({ hook_event_name: 'SessionStart' });
        assert.equal(start.stderr, 'zun-hook: reporting run run-1 for acme/tool#35\n');
        assert.ok(lstatSync(s.box.statePath('sess-1')).isFile());
        assert.deepEqual(s.box.readState('sess-1'), { runId: 'run-1', lastStatus: 'running' });
      });
    }

    const refused = [
      {
        name: 'a symbolic link to a folder of this user',
        reason: 'is a symbolic link',
        make(s) {
          const target = join(s.box.root, 'target');
          mkdirSync(target, { mode: 0o700 });
          symlinkSync(target, s.box.stateDir);
          return () => {
            assert.ok(lstatSync(s.box.stateDir).isSymbolicLink());
            assert.deepEqual(readdirSync(target), []);
          };
        },
      },
      {
        name: 'a folder of another user',
        reason: 'belongs to another user',
        options: asRoot,
        make(s) {
          mkdirSync(s.box.stateDir);
          chmodSync(s.box.stateDir, 0o777);
          chownSync(s.box.stateDir, OTHER_USER, OTHER_USER);
          return () => {
            assert.equal(mode(s.box.stateDir), 0o777);
            assert.equal(statSync(s.box.stateDir).uid, OTHER_USER);
            assert.deepEqual(readdirSync(s.box.stateDir), []);
          };
        },
      },
    ];
    for (const c of refused) {
      it(`is refused when it is ${c.name}: one diagnostic, no state kept`, c.options ?? {}, async () => {
        const s = await session();
        const untouched = c.make(s);
        const start = await s.send({ hook_event_name: 'SessionStart' });
        assertQuiet(start);
        assert.equal(
          start.stderr,
          `zun-hook: could not persist run state (the state folder ${s.box.stateDir} ${c.reason})\n` +
            'zun-hook: reporting run run-1 for acme/tool#35\n',
        );
        const prompt = await s.send({ hook_event_name: 'UserPromptSubmit' });
        assertQuiet(prompt);
        assert.equal(s.api.requests.length, 1);
        untouched();
      });
    }
  });

  describe('session ids', { concurrency: 3 }, () => {
    const cases = [
      { id: 'abc-DEF_123', file: 'abc-DEF_123' },
      { id: 'a/b.c', file: 'a_b_c' },
      { id: '../../escape', file: '______escape' },
      { id: '..', file: '__' },
      { id: 'sp ace\u00e9', file: 'sp_ace_' },
      { id: 'smile\u{1F600}x', file: 'smile_x' },
      { id: 42, file: '42' },
    ];
    for (const c of cases) {
      it(`${JSON.stringify(c.id)} names ${c.file}.json inside the state folder`, async () => {
        const s = await session({ sessionId: c.id });
        await s.send({ hook_event_name: 'SessionStart' });
        assert.deepEqual(readdirSync(s.box.stateDir), [`${c.file}.json`]);
        assert.deepEqual(readdirSync(s.box.tmp), [STATE_FOLDER]);
        const end = await s.send({ hook_event_name: 'SessionEnd' });
        assert.equal(end.code, 0);
        assert.deepEqual(readdirSync(s.box.stateDir), []);
      });
    }
  });

  describe('silent exits', { concurrency: 3 }, () => {
    const cases = [
      { name: 'no key', key: null, event: { hook_event_name: 'SessionStart', session_id: 's' } },
      { name: 'empty ZUN_KEY and no configuration file', key: '', event: { hook_event_name: 'SessionStart', session_id: 's' } },
      { name: 'empty input', key: 'k', raw: '' },
      { name: 'whitespace input', key: 'k', raw: ' \n\t ' },
      { name: 'input that is not JSON', key: 'k', raw: 'SessionStart please' },
      { name: 'a JSON array', key: 'k', raw: '[1,2]' },
      { name: 'no hook_event_name', key: 'k', event: { session_id: 's' } },
      { name: 'no session_id', key: 'k', event: { hook_event_name: 'SessionStart' } },
      { name: 'an empty session_id', key: 'k', event: { hook_event_name: 'SessionStart', session_id: '' } },
      { name: 'another event', key: 'k', event: { hook_event_name: 'PreToolUse', session_id: 's' } },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const s = await session({ key: c.key });
        const env = c.key === '' ? { ...s.env, ZUN_KEY: '' } : s.env;
        const input = c.raw ?? JSON.stringify({ cwd: s.repo, ...c.event });
        const result = await runHook(input, { env });
        assert.deepEqual(result, { code: 0, signal: null, stdout: '', stderr: '' });
        assert.equal(s.api.requests.length, 0);
        assert.equal(existsSync(s.box.stateDir), false);
      });
    }
  });

  describe('service trouble', { concurrency: 3 }, () => {
    const cases = [
      { name: 'unreachable', down: true, line: /^zun-hook: could not create the run \(POST \/runs -> .+\)$/ },
      { name: 'slower than 5 s', respond: () => ({ hang: true }), line: /^zun-hook: could not create the run \(POST \/runs -> no answer within 5000 ms\)$/ },
      { name: 'error status', respond: () => ({ status: 401, json: { error: 'bad key' } }), line: /^zun-hook: could not create the run \(POST \/runs -> 401\)$/ },
      { name: 'success without JSON', respond: () => ({ status: 201, raw: 'created' }), line: /^zun-hook: could not create the run \(POST \/runs -> answer is not JSON \(.+\)\)$/ },
      { name: 'success without a run id', respond: () => ({ status: 201, json: { ok: true } }), line: /^zun-hook: could not create the run \(POST \/runs -> answer has no run id\)$/ },
      // The time limit covers reading the whole answer, not only its start.
      { name: 'an answer that stops half-way', respond: () => ({ status: 201, partial: '{"id":' }), line: /^zun-hook: could not create the run \(POST \/runs -> no answer within 5000 ms\)$/ },
      { name: 'a connection closed half-way', respond: () => ({ status: 201, partial: '{"id":', cut: true }), line: /^zun-hook: could not create the run \(POST \/runs -> the connection closed before the whole answer arrived\)$/ },
      { name: 'an API base of another scheme', api: 'ftp://127.0.0.1/v1', line: /^zun-hook: could not create the run \(POST \/runs -> unsupported URL scheme ftp:\)$/ },
    ];
    for (const c of cases) {
      it(`${c.name}: one diagnostic line, exit 0, no state`, async () => {
        const s = await session({ respond: c.respond, extraEnv: c.api ? { ZUN_API: c.api } : {} });
        if (c.down) await s.api.close();
        const result = await s.send({ hook_event_name: 'SessionStart' });
        assertQuiet(result);
        const lines = result.stderr.split('\n');
        assert.equal(lines.length, 2, result.stderr);
        assert.equal(lines[1], '');
        assert.match(lines[0], c.line);
        assert.equal(existsSync(s.box.statePath('sess-1')), false);
      });
    }

    it('never writes the key into a diagnostic', async () => {
      const key = 'zk_secret\nsecond-line';
      const s = await session({ key });
      const result = await s.send({ hook_event_name: 'SessionStart' });
      assertQuiet(result);
      assert.equal(s.api.requests.length, 0);
      assert.match(result.stderr, /^zun-hook: could not create the run \(POST \/runs -> .+\)\n$/);
      assert.ok(!result.stderr.includes('zk_secret'), result.stderr);
    });
  });

  describe('an https API base', () => {
    it('reports to a service whose certificate is trusted, and to no other', async () => {
      const dir = tempDir();
      const [keyFile, certFile] = [join(dir, 'key.pem'), join(dir, 'cert.pem')];
      const made = await runProcess('openssl', [
        'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
        '-keyout', keyFile, '-out', certFile, '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
      ]);
      assert.equal(made.code, 0, made.stderr);
      const api = await startService(undefined, { tls: { key: readFileSync(keyFile), cert: readFileSync(certFile) } });
      services.push(api);
      const box = makeSandbox();
      const repo = await makeRepo({ branch: 'feat/35-foo' });
      const env = box.env({ ZUN_KEY: 'zk_tls', ZUN_API: api.api });
      const send = (event, extra = {}) => runHook({ session_id: 'tls', cwd: repo, ...event }, { env: { ...env, ...extra } });

      const untrusted = await send({ hook_event_name: 'SessionStart' });
      assertQuiet(untrusted);
      assert.match(untrusted.stderr, /^zun-hook: could not create the run \(POST \/runs -> .*certificate.*\)\n$/);
      assert.equal(api.requests.length, 0);

      const trusted = { NODE_EXTRA_CA_CERTS: certFile };
      assert.equal((await send({ hook_event_name: 'SessionStart' }, trusted)).stderr, 'zun-hook: reporting run run-1 for acme/tool#35\n');
      await send({ hook_event_name: 'UserPromptSubmit' }, trusted);
      assert.deepEqual(
        api.requests.map((request) => [request.method, request.url, request.headers.authorization]),
        [
          ['POST', '/v1/runs', 'Bearer zk_tls'],
          ['PATCH', '/v1/runs/run-1', 'Bearer zk_tls'],
        ],
      );
    });
  });

  describe('branch pattern setting', { concurrency: 3 }, () => {
    it('an invalid ZUN_ISSUE_BRANCH_REGEX ends the event as an unexpected error', async () => {
      const s = await session({ extraEnv: { ZUN_ISSUE_BRANCH_REGEX: '(unclosed' } });
      const result = await s.send({ hook_event_name: 'SessionStart' });
      assertQuiet(result);
      assert.match(result.stderr, /^zun-hook: unexpected error \(Invalid regular expression: .+\)\n$/);
      assert.equal(s.api.requests.length, 0);
      assert.equal(existsSync(s.box.stateDir), false);
    });

    it('a custom pattern replaces the built-in ones', async () => {
      const s = await session({ branch: 'ticket.77', extraEnv: { ZUN_ISSUE_BRANCH_REGEX: '^ticket\\.(\\d+)$' } });
      await s.send({ hook_event_name: 'SessionStart' });
      assert.equal(s.api.requests[0].body.issue_id, 'acme/tool#77');
    });
  });

  // Every step gets only what is left of the event's 9 s, so the handler ends within the
  // hook entries' 10 s however slow the service and gh are.
  describe('one deadline for the whole event', { concurrency: 2 }, () => {
    const slowly = (ms) => new Promise((resolveSlowly) => setTimeout(resolveSlowly, ms));
    const limitOf = (line) => Number(/no answer within (\d+) ms/.exec(line)?.[1]);

    it('SessionEnd after needs_input against a service answering in 7 s', async () => {
      let slow = false;
      const s = await session({ respond: async () => (slow ? slowly(7000) : undefined) });
      await s.send({ hook_event_name: 'SessionStart' });
      await s.send({ hook_event_name: 'Notification', notification_type: 'idle_prompt', message: 'Proceed?' });
      slow = true;
      const started = Date.now();
      const result = await s.send({ hook_event_name: 'SessionEnd', reason: 'logout' });
      const elapsed = Date.now() - started;
      assertQuiet(result);
      const lines = result.stderr.trim().split('\n');
      assert.equal(lines.length, 2, result.stderr);
      assert.match(lines[0], /^zun-hook: could not set status running \(PATCH \/runs\/run-1 -> no answer within 5000 ms\)$/);
      assert.match(lines[1], /^zun-hook: could not report done \(PATCH \/runs\/run-1 -> no answer within \d+ ms\)$/);
      assert.ok(limitOf(lines[0]) + limitOf(lines[1]) < 9000, result.stderr);
      assert.deepEqual(
        s.api.requests.slice(2).map((request) => request.body.status),
        ['running', 'done'],
      );
      assert.ok(elapsed < 10000, `took ${elapsed} ms`);
    });

    // The step from needs_input to running leaves the final update a share of its own:
    // begun with 5 s left, an unanswered step does not use them all up.
    it('SessionEnd begun late after needs_input still reports done past an unanswered running step', async () => {
      let hang = false;
      const s = await session({ respond: (request) => (hang && request.body?.status === 'running' ? { hang: true } : undefined) });
      await s.send({ hook_event_name: 'SessionStart' });
      await s.send({ hook_event_name: 'Notification', notification_type: 'idle_prompt', message: 'Proceed?' });
      hang = true;
      const result = await runLateEvent(
        { hook_event_name: 'SessionEnd', session_id: s.sessionId, cwd: s.repo, reason: 'logout' },
        { env: s.env, begunMsAgo: 4000 },
      );
      assertQuiet(result);
      assert.match(result.stderr, /^zun-hook: could not set status running \(PATCH \/runs\/run-1 -> no answer within \d+ ms\)\n$/);
      assert.deepEqual(
        s.api.requests.slice(2).map((request) => request.body),
        [{ status: 'running' }, { status: 'done', report: '## Session finished\n\n- Agent: claude-code\n- Ended: logout\n' }],
      );
      assert.equal(existsSync(s.box.statePath('sess-1')), false);
    });

    it('SessionStart that waits on gh and then on the service', async () => {
      const s = await session({ branch: 'no-number-here', respond: () => ({ hang: true }) });
      const pr = JSON.stringify({ closingIssuesReferences: [{ number: 7, repository: { name: 'web', owner: { login: 'acme' } } }] });
      writeFileSync(join(s.box.bin, 'gh'), `#!/bin/sh\nsleep 4.5\nprintf '%s\\n' '${pr}'\n`);
      const started = Date.now();
      const result = await runHook({ hook_event_name: 'SessionStart', session_id: 'sess-1', cwd: s.repo }, { env: s.env });
      const elapsed = Date.now() - started;
      assertQuiet(result);
      assert.match(result.stderr, /^zun-hook: could not create the run \(POST \/runs -> no answer within \d+ ms\)\n$/);
      assert.ok(limitOf(result.stderr) < 4600, result.stderr);
      assert.equal(s.api.requests.length, 1);
      assert.equal(s.api.requests[0].body.issue_id, 'acme/web#7');
      assert.ok(elapsed < 10000, `took ${elapsed} ms`);
    });
  });

  describe('standard input attached to a terminal', () => {
    it('exits at once without reading it', async () => {
      const s = await session();
      // `script` gives the handler a pseudo-terminal as standard input. An event is
      // typed into it: a handler that read its input would report it (or wait forever
      // for the end of the input).
      const event = JSON.stringify({ hook_event_name: 'SessionStart', session_id: 'tty', cwd: s.repo });
      const result = await runProcess('script', ['-qec', `'${process.execPath}' '${HOOK}'`, '/dev/null'], {
        env: s.env,
        input: `${event}\n`,
      });
      assert.equal(result.code, 0);
      assert.ok(!result.stdout.includes('systemMessage'), result.stdout);
      assert.equal(s.api.requests.length, 0);
      assert.equal(existsSync(s.box.stateDir), false);
    });
  });
});
