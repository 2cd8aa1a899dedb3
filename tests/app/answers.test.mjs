// The real application answering an agent's question: the window's commands save,
// list and withdraw answers in the data folder's answers.json, refuse what cannot be
// continued with the back end's own texts, and the journal's reading carries each
// needs-input item's question and the answer that waits for it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchWithPage, makeSandbox } from './harness.mjs';

const git = (cwd, ...args) => execFileSync('/usr/bin/git', args, { cwd, encoding: 'utf8' });

// Settles a promise in the page into a plain record, so rejections can be compared.
const outcome = (expression) =>
  `(${expression}).then((value) => ({ value: value === undefined ? null : value }), (error) => ({ error }))`;

const QUESTION = 'Should the export use the user locale or ISO 8601 dates?';
const MACHINE = process.platform === 'darwin' ? 'this Mac' : 'this computer';

describe('answering a question from the window', { timeout: 120_000 }, () => {
  let sandbox;
  let app;
  let page;
  let data;
  let kept;
  const invoke = (command, args) => page.evaluate(outcome(`shellUnderTest.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`));

  before(async () => {
    sandbox = await makeSandbox();
    data = path.join(sandbox.config, 'velto.zun.desktop');
    // A checkout with the worktree a needs-input issue kept, as a session leaves it.
    const checkout = path.join(sandbox.root, 'web');
    await fs.mkdir(checkout);
    git(checkout, 'init', '-q', '-b', 'main');
    git(checkout, '-c', 'user.name=t', '-c', 'user.email=t@e', 'commit', '-q', '--allow-empty', '-m', 'first');
    kept = path.join(data, 'worktrees', 'S3', 'acme-web-issue-12');
    await fs.mkdir(path.dirname(kept), { recursive: true });
    git(checkout, 'worktree', 'add', '-q', '-b', 'zun/S3/acme-web-issue-12', kept);

    const item = (number, fields) => ({
      issueId: `acme/web#${number}`,
      repo: 'acme/web',
      number,
      title: `Issue ${number}`,
      issueUrl: `https://github.com/acme/web/issues/${number}`,
      status: 'needs_input',
      report: `Looked at the export.\nNEEDS_INPUT: ${QUESTION}\n`,
      outcomeLine: QUESTION,
      branch: `zun/S3/acme-web-issue-${number}`,
      worktreePath: path.join(data, 'worktrees', 'S3', `acme-web-issue-${number}`),
      logPath: null,
      logIncomplete: false,
      pullRequestUrl: null,
      startedAt: '2026-12-18T07:00:00Z',
      endedAt: '2026-12-18T07:02:00Z',
      ...fields,
    });
    const record = {
      sessionId: 'S3',
      agent: 'claude',
      startedAt: '2026-12-18T07:00:00Z',
      endedAt: '2026-12-18T07:30:00Z',
      phase: 'done',
      message: 'The ready queue is empty.',
      completedCount: 1,
      failedCount: 0,
      needsInputCount: 2,
      interrupted: false,
      items: [
        item(12),
        // Its worktree was removed since.
        item(13),
        item(14, { status: 'done', report: 'DONE: fixed', outcomeLine: 'fixed', worktreePath: null, pullRequestUrl: 'https://github.com/acme/web/pull/3' }),
      ],
    };
    await fs.mkdir(path.join(data, 'history'), { recursive: true, mode: 0o700 });
    await fs.chmod(data, 0o700);
    await fs.writeFile(path.join(data, 'history', 'S3.json'), JSON.stringify(record, null, 2), { mode: 0o600 });

    ({ app, page } = await launchWithPage(sandbox));
    assert.equal(await page.loadShellModule(), 'function');
  });

  after(async () => {
    page?.close();
    await app?.kill();
    await sandbox?.remove();
  });

  test('refuses, with the back end’s texts, what cannot be answered', async () => {
    const cases = [
      [{ sessionId: 'S3', issueId: 'acme/web#12', text: '' }, 'Write an answer first.'],
      [{ sessionId: 'S3', issueId: 'acme/web#12', text: ' \n\t ' }, 'Write an answer first.'],
      [{ sessionId: 'S3', issueId: 'acme/web#12', text: 'é'.repeat(8_123) }, 'An answer can be at most 8,000 characters; this one has 8,123.'],
      [{ sessionId: 'S9', issueId: 'acme/web#12', text: 'Blue.' }, `No ZUN session S9 is recorded on ${MACHINE}.`],
      [{ sessionId: 'S3', issueId: 'acme/web#99', text: 'Blue.' }, 'acme/web#99 is not part of session S3.'],
      [{ sessionId: 'S3', issueId: 'acme/web#14', text: 'Blue.' }, 'acme/web#14 did not end needing input, so there is no question to answer.'],
      [
        { sessionId: 'S3', issueId: 'acme/web#13', text: 'Blue.' },
        'The worktree of acme/web#13 was removed, so there is nothing to continue; answer on GitHub instead.',
      ],
    ];
    for (const [args, error] of cases) {
      assert.deepEqual(await invoke('save_zun_answer', args), { error }, JSON.stringify(args).slice(0, 80));
    }
    // 8,000 characters of two bytes each are within the limit.
    const longest = await invoke('save_zun_answer', { sessionId: 'S3', issueId: 'acme/web#12', text: 'é'.repeat(8_000) });
    assert.equal(longest.value?.answer.text.length, 8_000);
    assert.deepEqual(await invoke('withdraw_zun_answer', { sessionId: 'S3', issueId: 'acme/web#12' }), { value: { withdrawn: true } });
  });

  test('saves an answer into answers.json, lists it, shows it in the journal, replaces it, and withdraws it', async () => {
    const saved = await invoke('save_zun_answer', { sessionId: 'S3', issueId: 'acme/web#12', text: 'Use ISO 8601.' });
    const answer = saved.value?.answer;
    assert.ok(answer, JSON.stringify(saved));
    assert.deepEqual(
      { ...answer, savedAt: undefined },
      {
        sessionId: 'S3',
        issueId: 'acme/web#12',
        repo: 'acme/web',
        number: 12,
        title: 'Issue 12',
        question: QUESTION,
        text: 'Use ISO 8601.',
        savedAt: undefined,
        worktreePath: kept,
        branch: 'zun/S3/acme-web-issue-12',
      },
    );
    assert.match(answer.savedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    const file = path.join(data, 'answers.json');
    assert.equal((await fs.stat(file)).mode & 0o777, 0o600);
    assert.deepEqual(JSON.parse(await fs.readFile(file, 'utf8')), {
      answers: [{ sessionId: 'S3', issueId: 'acme/web#12', text: 'Use ISO 8601.', savedAt: answer.savedAt }],
    });
    assert.deepEqual(await invoke('list_zun_answers', {}), { value: { answers: [answer] } });

    const record = (await invoke('read_zun_history', { sessionId: 'S3' })).value;
    const [asked, gone, done] = record.items;
    assert.equal(asked.question, QUESTION);
    assert.deepEqual(asked.answer, { text: 'Use ISO 8601.', savedAt: answer.savedAt });
    assert.equal(gone.answer, undefined);
    assert.equal(done.question, undefined);

    // Saving again replaces the text.
    await invoke('save_zun_answer', { sessionId: 'S3', issueId: 'acme/web#12', text: 'Use the user locale.' });
    const listed = (await invoke('list_zun_answers', {})).value.answers;
    assert.deepEqual(listed.map((a) => a.text), ['Use the user locale.']);

    assert.deepEqual(await invoke('withdraw_zun_answer', { sessionId: 'S3', issueId: 'acme/web#12' }), { value: { withdrawn: true } });
    assert.deepEqual(await invoke('withdraw_zun_answer', { sessionId: 'S3', issueId: 'acme/web#12' }), {
      error: 'No answer to acme/web#12 of S3 is waiting.',
    });
    assert.deepEqual(await invoke('list_zun_answers', {}), { value: { answers: [] } });
    assert.equal((await invoke('read_zun_history', { sessionId: 'S3' })).value.items[0].answer, undefined);
  });
});
