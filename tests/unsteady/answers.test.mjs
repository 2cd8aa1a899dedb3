// Answered questions across sessions, with real git, the stand-in service and
// `zun-velto-cli`: a session leaves issues needing input, the user answers some, and
// the next session continues them in the kept worktrees before it claims; an
// answered-only session claims nothing; withdrawn answers and removed worktrees are
// not continued.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startDevService } from '../../tools/dev-service/server.mjs';
import { KEY, LOGIN, REPO, control, gitIn, makeRepository, makeSessionRoot, queueSeed, sessionEnv } from '../lib/session-world.mjs';
import { cli, issueId } from './night.mjs';

const QUESTION = 'Which palette should the header use?';

// The fake `claude`: issues #1 to #4 end needing input (after writing partial work)
// unless the prompt carries an answer; everything else ends DONE. Each run leaves its
// working folder and prompt in `runs`.
function installAskingAgent(bin, runs) {
  const agent = join(bin, 'claude');
  writeFileSync(
    agent,
    `#!/bin/sh
case "$1" in
  --help) printf 'Options:\\n  --permission-mode <mode>\\n  --safe-mode\\n  --no-session-persistence\\n'; exit 0 ;;
  auth) echo 'Signed in'; exit 0 ;;
esac
for prompt in "$@"; do :; done
n=$(ls '${runs}' | wc -l)
{ pwd; printf '%s' "$prompt"; } > '${runs}'/run-$n.txt
case "$prompt" in
  *"The answer:"*) echo continued > continued.txt; printf '%s\\n' '{"result":"DONE\\n\\nFinished with the answer."}'; exit 0 ;;
esac
issue=$(printf '%s\\n' "$prompt" | sed -n 's/^Issue: //p' | head -n 1)
case "$issue" in
  *'#1'|*'#2'|*'#3'|*'#4') echo partial > partial.txt; printf '%s\\n' '{"result":"NEEDS_INPUT: ${QUESTION}\\n\\nThe design names two."}'; exit 0 ;;
esac
echo changed > quick.txt
printf '%s\\n' '{"result":"DONE\\n\\nchanged"}'
`,
  );
  chmodSync(agent, 0o755);
}

describe('answers continued by the next session', () => {
  let world;
  let env;
  let git;
  let service;
  let checkout;
  let origin;
  const runs = () => readdirSync(world.runs).sort((a, b) => Number(a.slice(4, -4)) - Number(b.slice(4, -4)))
    .map((name) => {
      const [cwd, ...prompt] = readFileSync(join(world.runs, name), 'utf8').split('\n');
      return { cwd, prompt: prompt.join('\n') };
    });

  // zun-velto-cli with `args`, `input` on standard input: exit code, stdout, stderr.
  function run(args, input = '') {
    return new Promise((resolveRun, rejectRun) => {
      const child = spawn(cli, args, { cwd: world.root, env, stdio: ['pipe', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
      child.stderr.setEncoding('utf8').on('data', (chunk) => (err += chunk));
      child.on('error', rejectRun);
      child.on('close', (code) => resolveRun({ code, out, err }));
      child.stdin.end(input);
    });
  }

  async function session(options = []) {
    const created = await control(service, '/sessions', { login: LOGIN, agent: 'claude' });
    const start = { sessionId: created.id, agent: 'claude', apiUrl: service.url, apiKey: KEY, workspaces: { [REPO]: checkout } };
    const ended = await run(['run-session', ...options, '-'], JSON.stringify(start));
    const last = JSON.parse(ended.out.trim().split('\n').at(-1));
    assert.equal(ended.code, 0, `${ended.err}\n${ended.out}`);
    assert.equal(last.phase, 'done', ended.out);
    const record = JSON.parse((await run(['history', created.id, '--json'])).out);
    return { id: created.id, last, record };
  }

  const seedIssue = (number) =>
    control(service, '/seed', { issues: [{ repo: REPO, number, title: `Issue ${number}`, body: 'Do it.', state: 'ready' }] });
  const claimsOf = (id) => service.log.filter({ method: 'POST', path: `/v1/zun-sessions/${id}/claim-next` }).length;

  before(async () => {
    world = makeSessionRoot('zun-answers-');
    world.runs = join(world.root, 'runs');
    mkdirSync(world.runs);
    installAskingAgent(world.bin, world.runs);
    env = sessionEnv(world);
    git = gitIn(env);
    service = await startDevService({ port: 0, seed: queueSeed(4) });
    ({ origin, checkout } = await makeRepository(git, join(world.root, 'repo'), (seed) =>
      writeFileSync(join(seed, 'README.md'), '# tool\n'),
    ));
  });

  after(async () => {
    await service?.close();
    if (world) rmSync(world.root, { recursive: true, force: true });
  });

  it('continues answered issues in their kept worktrees first, and only those', async () => {
    const first = await session();
    assert.equal(first.last.needsInputCount, 4);
    const items = Object.fromEntries(first.record.items.map((item) => [item.issueId, item]));
    assert.equal(items[issueId(1)].question, QUESTION);

    // Answers: #1 (the text from standard input), #2 then withdrawn, #3 then its worktree removed.
    const saved = await run(['answer', first.id, issueId(1), '-'], 'use the blue palette');
    assert.equal(saved.code, 0, saved.err);
    assert.match(saved.out, new RegExp(`  Answer: use the blue palette\\n`));
    for (const n of [2, 3]) assert.equal((await run(['answer', first.id, issueId(n), `answer ${n}`])).code, 0);
    assert.equal((await run(['answer', '--withdraw', first.id, issueId(2)])).code, 0);
    const removed = await run(['worktrees', 'remove', '--force', items[issueId(3)].worktreePath]);
    assert.equal(removed.code, 0, removed.err);
    const waiting = JSON.parse((await run(['answers', '--json'])).out).answers;
    assert.deepEqual(waiting.map((a) => a.issueId), [issueId(1)]);
    assert.equal(waiting[0].branch, items[issueId(1)].branch);

    // The next session continues #1 in its kept worktree, then claims #5.
    await seedIssue(5);
    const before = runs().length;
    const second = await session();
    const worked = runs().slice(before);
    assert.equal(worked.length, 2, JSON.stringify(worked));
    assert.equal(worked[0].cwd, items[issueId(1)].worktreePath);
    assert.match(worked[0].prompt, /^Issue: acme\/tool#1$/m);
    assert.ok(
      worked[0].prompt.includes(
        `This issue was worked on before, in session ${first.id}. The agent stopped to ask a question, and the person who filed the work has answered it.`,
      ),
      worked[0].prompt,
    );
    assert.ok(worked[0].prompt.includes(`The question:\n${QUESTION}\n\nThe answer:\nuse the blue palette\n\nThe earlier report:\nNEEDS_INPUT: ${QUESTION}`), worked[0].prompt);
    assert.match(worked[1].prompt, /^Issue: acme\/tool#5$/m);
    assert.equal(second.last.completedCount, 2);
    assert.deepEqual(second.record.items.map((item) => item.issueId), [issueId(1), issueId(5)]);
    assert.deepEqual(second.record.items[0].continues, { sessionId: first.id, question: QUESTION });

    const pulls = service.state.snapshot().pullRequests.filter((p) => p.session_id === second.id);
    const forOne = pulls.filter((p) => p.issue_number === 1);
    assert.equal(forOne.length, 1);
    assert.equal(forOne[0].head, items[issueId(1)].branch);
    const pushed = await git(origin, 'ls-tree', '-r', '--name-only', items[issueId(1)].branch);
    assert.deepEqual(pushed.trim().split('\n').sort(), ['README.md', 'continued.txt', 'partial.txt']);
    const earlier = JSON.parse((await run(['history', first.id, '--json'])).out);
    const one = earlier.items.find((item) => item.issueId === issueId(1));
    assert.deepEqual(one.continuedIn, { sessionId: second.id, outcome: `draft PR #${forOne[0].number}` });
    const shown = (await run(['history', first.id])).out;
    assert.ok(shown.includes(`Continued in ${second.id}: draft PR #${forOne[0].number}\n`), shown);

    // What cannot be continued any more is refused.
    const refusals = [
      [[first.id, issueId(1)], `${issueId(1)} was already continued in ${second.id}.`],
      [[first.id, issueId(3)], `The worktree of ${issueId(3)} was removed, so there is nothing to continue; answer on GitHub instead.`],
      [[second.id, issueId(5)], `${issueId(5)} did not end needing input, so there is no question to answer.`],
      [[first.id, issueId(9)], `${issueId(9)} is not part of session ${first.id}.`],
    ];
    for (const [[sid, issue], message] of refusals) {
      const refused = await run(['answer', sid, issue, 'again']);
      assert.equal(refused.code, 1);
      assert.equal(refused.err, `zun-velto-cli: ${message}\n`);
    }

    // Answered only: #4 is continued, the ready #6 is not claimed.
    assert.equal((await run(['answer', first.id, issueId(4), 'red'])).code, 0);
    await seedIssue(6);
    const third = await session(['--answered-only']);
    assert.deepEqual(third.record.items.map((item) => item.issueId), [issueId(4)]);
    assert.equal(claimsOf(third.id), 0);
    assert.equal(service.state.snapshot().issues.find((i) => i.number === 6).state, 'ready');
    // #2 (withdrawn) and #3 (worktree removed) were never run again.
    const prompts = runs().map((r) => r.prompt);
    for (const n of [2, 3]) assert.equal(prompts.filter((p) => p.includes(`Issue: ${issueId(n)}\n`)).length, 1);
  });
});
