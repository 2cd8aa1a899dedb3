import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Answer } from '../../src/answers';
import { announceRemoval } from '../../src/keptWorktrees';
import type { HistoryItem, HistoryRecord } from '../../src/history';
import { finishQuestion, startQuestion } from '../../src/launch';
import { DEFAULT_LIMITS, connected, renderApp, shellDouble } from './app-support';
import { resetShellDouble } from './shell-double';
import { snapshot, type CommandHandler } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

process.env.TZ = 'UTC';

beforeEach(() => {
  resetShellDouble();
});

const QUESTION = 'Should the export use the user locale or ISO 8601 dates?';

function item(number: number, overrides: Partial<HistoryItem> = {}): HistoryItem {
  return {
    issueId: `octo/one#${number}`,
    repo: 'octo/one',
    number,
    title: `Issue ${number}`,
    issueUrl: `https://github.com/octo/one/issues/${number}`,
    status: 'needs_input',
    report: null,
    outcomeLine: QUESTION,
    branch: `zun/S3/octo-one-issue-${number}`,
    worktreePath: `/data/worktrees/S3/octo-one-issue-${number}`,
    worktreeExists: true,
    logPath: null,
    logIncomplete: false,
    pullRequestUrl: null,
    startedAt: '2026-12-18T07:00:00Z',
    endedAt: '2026-12-18T07:02:00Z',
    ...overrides,
  };
}

function session(sessionId: string, items: HistoryItem[], startedAt = '2026-12-18T07:00:00Z'): HistoryRecord {
  return {
    sessionId,
    agent: 'claude',
    startedAt,
    endedAt: '2026-12-18T07:30:00Z',
    phase: 'done',
    message: 'The ready queue is empty.',
    completedCount: items.filter((i) => i.status === 'done').length,
    failedCount: 0,
    needsInputCount: items.filter((i) => i.status === 'needs_input').length,
    interrupted: false,
    items,
  };
}

const EARLIER = session('S3', [
  item(5),
  item(6, { worktreeExists: false }),
  item(7, { continuedIn: { sessionId: 'S7', outcome: 'draft PR #41' } }),
  item(8, { continuedIn: { sessionId: 'S8' } }),
  item(4, { status: 'done', outcomeLine: 'Fixed the crash.', worktreePath: null, worktreeExists: false, pullRequestUrl: 'https://github.com/octo/one/pull/40' }),
]);

const LATER = session(
  'S7',
  [item(7, { status: 'done', outcomeLine: 'Used ISO 8601.', continues: { sessionId: 'S3', question: QUESTION }, pullRequestUrl: 'https://github.com/octo/one/pull/41' })],
  '2026-12-18T08:00:00Z',
);

function snapshotOf(record: HistoryRecord) {
  return snapshot({
    phase: record.phase,
    sessionId: record.sessionId,
    message: record.message,
    completedCount: record.completedCount,
    needsInputCount: record.needsInputCount,
    items: record.items.map(({ issueId, title, status, issueUrl, pullRequestUrl }) => ({ issueId, title, status, issueUrl, pullRequestUrl })),
  });
}

/**
 * The answer store as the back end keeps it: one answer per session and issue, refused
 * as the back end refuses, looked up into the journal's items when they are read.
 */
function answersBackend(records: HistoryRecord[], stored: Answer[] = []) {
  const answers = [...stored];
  const find = (args: Record<string, unknown> | undefined) => {
    const record = records.find((r) => r.sessionId === args?.sessionId);
    if (!record) throw `No ZUN session ${String(args?.sessionId)} is recorded on this Mac.`;
    const found = record.items.find((i) => i.issueId === args?.issueId);
    if (!found) throw `${String(args?.issueId)} is not part of session ${record.sessionId}.`;
    if (found.status !== 'needs_input') throw `${found.issueId} did not end needing input, so there is no question to answer.`;
    if (found.continuedIn) throw `${found.issueId} was already continued in ${found.continuedIn.sessionId}.`;
    if (!found.worktreeExists) throw `The worktree of ${found.issueId} was removed, so there is nothing to continue; answer on GitHub instead.`;
    return { record, found };
  };
  const waiting = (sessionId: string, issueId: string) => answers.findIndex((a) => a.sessionId === sessionId && a.issueId === issueId);
  const handlers: Record<string, CommandHandler> = {
    save_zun_answer: (args) => {
      const { record, found } = find(args);
      const text = String(args?.text);
      if (text.trim() === '') throw 'Write an answer first.';
      const length = Array.from(text).length;
      if (length > 8000) throw `An answer can be at most 8,000 characters; this one has ${length.toLocaleString('en-US')}.`;
      const answer: Answer = {
        sessionId: record.sessionId,
        issueId: found.issueId,
        repo: found.repo,
        number: found.number,
        title: found.title,
        question: found.outcomeLine ?? '',
        text,
        savedAt: `2026-12-18T09:0${answers.length}:00Z`,
        worktreePath: found.worktreePath ?? '',
        branch: found.branch ?? '',
      };
      const at = waiting(record.sessionId, found.issueId);
      if (at >= 0) answers.splice(at, 1);
      answers.push(answer);
      return { answer };
    },
    withdraw_zun_answer: (args) => {
      const at = waiting(String(args?.sessionId), String(args?.issueId));
      if (at < 0) throw `No answer to ${String(args?.issueId)} of ${String(args?.sessionId)} is waiting.`;
      answers.splice(at, 1);
      return { withdrawn: true };
    },
    list_zun_answers: () => ({ answers: [...answers] }),
    read_zun_history: (args) => {
      const record = records.find((r) => r.sessionId === args?.sessionId);
      if (!record) throw `No ZUN session ${String(args?.sessionId)} is recorded on this Mac.`;
      return {
        ...record,
        items: record.items.map((i) => {
          const at = waiting(record.sessionId, i.issueId);
          return {
            ...i,
            ...(i.status === 'needs_input' && i.outcomeLine ? { question: i.outcomeLine } : {}),
            ...(at >= 0 ? { answer: { text: answers[at]!.text, savedAt: answers[at]!.savedAt } } : {}),
          };
        }),
      };
    },
    list_zun_history: () =>
      [...records].reverse().map(({ items, interrupted: _interrupted, ...fields }) => ({ ...fields, itemCount: items.length })),
    recover_zun_supervisor: () => snapshotOf(records[0]!),
    inspect_zun_supervisor: () => snapshotOf(records[0]!),
  };
  return { answers, handlers };
}

function waitingAnswer(sessionId: string, number: number, repo = 'octo/one'): Answer {
  return {
    sessionId,
    issueId: `${repo}#${number}`,
    repo,
    number,
    title: `Issue ${number}`,
    question: QUESTION,
    text: 'Use ISO 8601.',
    savedAt: `2026-12-18T08:${String(number).padStart(2, '0')}:00Z`,
    worktreePath: `/data/worktrees/${sessionId}/${repo.replace('/', '-')}-issue-${number}`,
    branch: `zun/${sessionId}/${repo.replace('/', '-')}-issue-${number}`,
  };
}

const report = () => screen.getByRole('region', { name: 'Ready for review' });
const rowOf = (container: HTMLElement, issueId: string) => within(container).getByText(issueId).closest('li') as HTMLElement;

async function renderReport(records: HistoryRecord[] = [EARLIER, LATER], stored: Answer[] = []) {
  const store = answersBackend(records, stored);
  const rendered = await renderApp({ backend: store.handlers });
  await screen.findByRole('region', { name: 'Ready for review' });
  await within(report()).findAllByText(QUESTION);
  return { ...rendered, store };
}

describe('answering a needs-input issue in its report row', () => {
  it('shows the question, else the outcome line, under each needs-input row', async () => {
    const records = [session('S3', [item(5, { outcomeLine: 'NEEDS_INPUT: which colours?' }), item(9), EARLIER.items[4]!]), LATER];
    const store = answersBackend(records);
    const readHistory = store.handlers.read_zun_history!;
    // The first item carries the question; the second has only its outcome line.
    store.handlers.read_zun_history = (args) => {
      const record = readHistory(args) as HistoryRecord;
      return { ...record, items: record.items.map((i) => (i.number === 9 ? { ...i, question: undefined } : { ...i, question: 'Which colours?' })) };
    };
    await renderApp({ backend: store.handlers });
    await screen.findByRole('region', { name: 'Ready for review' });
    expect(await within(rowOf(report(), 'octo/one#5')).findByText('Which colours?')).toHaveClass('session-item-outcome');
    expect(within(rowOf(report(), 'octo/one#5')).queryByText('NEEDS_INPUT: which colours?')).toBeNull();
    expect(within(rowOf(report(), 'octo/one#9')).getByText(QUESTION)).toHaveClass('session-item-outcome');
  });

  it('saves an answer, shows it with Edit and Withdraw, saves a change, and withdraws it', async () => {
    const user = userEvent.setup();
    const { backend, store } = await renderReport();
    const row = rowOf(report(), 'octo/one#5');
    await user.click(within(row).getByRole('button', { name: 'Answer the question of octo/one#5' }));
    const field = within(row).getByRole('textbox', { name: 'Your answer to octo/one#5' });
    expect(field).toHaveFocus();
    await user.type(field, 'Use ISO 8601 everywhere.');
    await user.click(within(row).getByRole('button', { name: 'Save answer' }));

    expect(await within(row).findByText('Answered: Use ISO 8601 everywhere.')).toHaveClass('answer-saved');
    expect(backend.called('save_zun_answer').map((c) => c.args)).toEqual([
      { sessionId: 'S3', issueId: 'octo/one#5', text: 'Use ISO 8601 everywhere.' },
    ]);
    expect(within(row).queryByRole('textbox')).toBeNull();
    expect(within(row).getByRole('button', { name: 'Edit the answer to octo/one#5' })).toHaveFocus();
    expect(store.answers.map((a) => a.text)).toEqual(['Use ISO 8601 everywhere.']);

    // Edit opens the field with the saved text.
    await user.click(within(row).getByRole('button', { name: 'Edit the answer to octo/one#5' }));
    const again = within(row).getByRole('textbox', { name: 'Your answer to octo/one#5' });
    expect(again).toHaveValue('Use ISO 8601 everywhere.');
    await user.clear(again);
    await user.type(again, 'Use the user locale.');
    await user.click(within(row).getByRole('button', { name: 'Save answer' }));
    await within(row).findByText('Answered: Use the user locale.');
    expect(store.answers.map((a) => a.text)).toEqual(['Use the user locale.']);

    // Withdraw asks nothing; Answer… comes back and takes the focus.
    await user.click(within(row).getByRole('button', { name: 'Withdraw the answer to octo/one#5' }));
    const answer = await within(row).findByRole('button', { name: 'Answer the question of octo/one#5' });
    await waitFor(() => expect(answer).toHaveFocus());
    expect(within(row).queryByText(/^Answered:/)).toBeNull();
    expect(backend.called('withdraw_zun_answer').map((c) => c.args)).toEqual([{ sessionId: 'S3', issueId: 'octo/one#5' }]);
    expect(shellDouble.confirm).not.toHaveBeenCalled();
    expect(store.answers).toEqual([]);
  });

  it('shows a waiting answer the journal carries, and a refused withdrawal as its text', async () => {
    const user = userEvent.setup();
    const { store } = await renderReport([EARLIER, LATER], [{ ...waitingAnswer('S3', 5), text: 'Blue.' }]);
    const row = rowOf(report(), 'octo/one#5');
    await within(row).findByText('Answered: Blue.');
    // Withdrawn elsewhere in the meantime.
    store.answers.splice(0);
    await user.click(within(row).getByRole('button', { name: 'Withdraw the answer to octo/one#5' }));
    expect(await within(row).findByRole('alert')).toHaveTextContent('No answer to octo/one#5 of S3 is waiting.');
    expect(within(row).getByRole('alert')).toHaveClass('answer-error');
  });

  it.each([
    { name: 'an empty answer', text: '   ', refusal: 'Write an answer first.' },
    { name: 'an answer over 8,000 characters', text: 'a'.repeat(8_123), refusal: 'An answer can be at most 8,000 characters; this one has 8,123.' },
  ])('shows the refusal of $name beside the field, which stays open', async ({ text, refusal }) => {
    const user = userEvent.setup();
    const { store } = await renderReport();
    const row = rowOf(report(), 'octo/one#5');
    await user.click(within(row).getByRole('button', { name: 'Answer the question of octo/one#5' }));
    const field = within(row).getByRole('textbox', { name: 'Your answer to octo/one#5' });
    fireEvent.change(field, { target: { value: text } });
    await user.click(within(row).getByRole('button', { name: 'Save answer' }));
    const error = await within(row).findByRole('alert');
    expect(error).toHaveTextContent(refusal);
    expect(error).toHaveClass('answer-error');
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(field.getAttribute('aria-describedby')).toContain(error.id);
    expect(field).toHaveFocus();
    expect(store.answers).toEqual([]);
    // Writing again clears the refusal.
    await user.type(field, 'b');
    expect(within(row).queryByRole('alert')).toBeNull();
  });

  it('counts the characters once over 7,000, as code points, and marks more than 8,000', async () => {
    const user = userEvent.setup();
    await renderReport();
    const row = rowOf(report(), 'octo/one#5');
    await user.click(within(row).getByRole('button', { name: 'Answer the question of octo/one#5' }));
    const field = within(row).getByRole('textbox', { name: 'Your answer to octo/one#5' });
    const count = () => row.querySelector('.answer-count');
    const cases = [
      { text: 'a'.repeat(7_000), shown: null, over: false },
      { text: 'a'.repeat(7_001), shown: '7,001 of 8,000 characters', over: false },
      // Each of these is one character of two UTF-16 units.
      { text: '😀'.repeat(8_000), shown: '8,000 of 8,000 characters', over: false },
      { text: 'a'.repeat(8_123), shown: '8,123 of 8,000 characters', over: true },
    ];
    for (const { text, shown, over } of cases) {
      fireEvent.change(field, { target: { value: text } });
      if (shown === null) {
        expect(count()).toBeNull();
        continue;
      }
      expect(count()).toHaveTextContent(shown);
      expect(count()!.classList.contains('over')).toBe(over);
      expect(field).toHaveAttribute('aria-invalid', String(over));
      expect(field.getAttribute('aria-describedby')).toBe(count()!.id);
    }
  });

  it('Cancel and Escape close the field without saving, the focus back on Answer…', async () => {
    const user = userEvent.setup();
    const { backend } = await renderReport();
    const row = rowOf(report(), 'octo/one#5');
    const answer = within(row).getByRole('button', { name: 'Answer the question of octo/one#5' });
    await user.click(answer);
    await user.type(within(row).getByRole('textbox'), 'Half a thought');
    await user.click(within(row).getByRole('button', { name: 'Cancel' }));
    expect(within(row).queryByRole('textbox')).toBeNull();
    await waitFor(() => expect(within(row).getByRole('button', { name: 'Answer the question of octo/one#5' })).toHaveFocus());

    await user.keyboard('{Enter}');
    expect(within(row).getByRole('textbox')).toHaveValue('');
    await user.keyboard('Another{Escape}');
    expect(within(row).queryByRole('textbox')).toBeNull();
    expect(backend.called('save_zun_answer')).toEqual([]);
  });

  it('offers no Answer… where the back end would refuse one, and says how the issue was continued', async () => {
    await renderReport();
    const cases = [
      { issueId: 'octo/one#6', line: 'Worktree removed', className: 'session-item-removed' },
      { issueId: 'octo/one#7', line: 'Continued in S7: draft PR #41', className: 'session-item-continued' },
      { issueId: 'octo/one#8', line: 'Continued in S8', className: 'session-item-continued' },
      { issueId: 'octo/one#4', line: 'Fixed the crash.', className: 'session-item-outcome' },
    ];
    for (const { issueId, line, className } of cases) {
      const row = rowOf(report(), issueId);
      expect(within(row).getByText(line)).toHaveClass(className);
      expect(within(row).queryByRole('button', { name: /^Answer the question/ })).toBeNull();
    }
    expect(within(rowOf(report(), 'octo/one#5')).getByRole('button', { name: 'Answer the question of octo/one#5' })).toBeInTheDocument();
  });

  it('answers from a past session’s report, and shows what a continuing session went on from', async () => {
    const user = userEvent.setup();
    const { backend } = await renderReport();
    const history = screen.getByRole('region', { name: 'Past sessions' });
    await user.click(await within(history).findByRole('button', { name: /^Open report of .*08:00$/ }));
    const later = await within(history).findByRole('region', { name: /^Session of / });
    expect(await within(later).findByText(`Continues S3: ${QUESTION}`)).toHaveClass('session-item-continues');

    await user.click(within(later).getByRole('button', { name: '← All sessions' }));
    await user.click(await within(history).findByRole('button', { name: /^Open report of .*07:00$/ }));
    const earlier = await within(history).findByRole('region', { name: /^Session of / });
    await within(earlier).findByText('octo/one#5');
    const row = rowOf(earlier, 'octo/one#5');
    expect(within(row).getByText(QUESTION)).toHaveClass('session-item-outcome');
    await user.click(within(row).getByRole('button', { name: 'Answer the question of octo/one#5' }));
    await user.type(within(row).getByRole('textbox'), 'Blue.');
    await user.click(within(row).getByRole('button', { name: 'Save answer' }));
    await within(row).findByText('Answered: Blue.');
    // The live report above reads the journal again and shows it too.
    await within(rowOf(report(), 'octo/one#5')).findByText('Answered: Blue.');
    expect(backend.called('save_zun_answer')).toHaveLength(1);
  });
});

describe('starting the answered issues', () => {
  const IDLE_BACKEND = (answers: Answer[]): Record<string, CommandHandler> => ({
    list_zun_answers: () => ({ answers }),
    list_zun_history: () => [],
  });
  const finish = () => screen.queryByRole('button', { name: 'Finish answered issues' });

  it.each([
    { name: 'none', answers: [], line: null },
    { name: 'one', answers: [waitingAnswer('S3', 5)], line: '1 answered issue is continued first.' },
    { name: 'two', answers: [waitingAnswer('S3', 5), waitingAnswer('S4', 9)], line: '2 answered issues are continued first.' },
    {
      name: 'two, one in a repository without a checkout here',
      answers: [waitingAnswer('S3', 5), waitingAnswer('S4', 2, 'octo/two')],
      line: '1 answered issue is continued first.',
    },
  ])('Go ZUN’s question counts the answered issues: $name', async ({ answers, line }) => {
    shellDouble.confirm.mockResolvedValue(false);
    const { backend } = await renderApp({ backend: IDLE_BACKEND(answers) });
    await connected();
    await waitFor(() => expect(backend.called('list_zun_answers').length).toBeGreaterThan(0));
    if (line === null) expect(finish()).toBeNull();
    else await screen.findByRole('button', { name: 'Finish answered issues' });
    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    await waitFor(() => expect(shellDouble.confirm).toHaveBeenCalledTimes(1));
    const question = shellDouble.confirm.mock.calls[0]![0] as string;
    expect(question).toBe(startQuestion('claude', 1, DEFAULT_LIMITS, line === null ? 0 : Number(line[0])));
    if (line === null) expect(question).not.toMatch(/answered/);
    else expect(question.split('\n')[1]).toBe(line);
  });

  it('Finish answered issues starts a session that claims nothing, after the same question flow', async () => {
    shellDouble.confirm.mockResolvedValue(true);
    const answers = [waitingAnswer('S3', 5), waitingAnswer('S4', 2, 'octo/two')];
    const { backend, service } = await renderApp({ backend: IDLE_BACKEND(answers), workspaces: { 'octo/one': '/src/one' } });
    await connected();
    await userEvent.click(await screen.findByRole('button', { name: 'Finish answered issues' }));
    await screen.findByRole('button', { name: 'ZUN ON' });
    expect(shellDouble.confirm).toHaveBeenCalledWith(finishQuestion('claude', 1, DEFAULT_LIMITS));
    expect(finishQuestion('claude', 1, DEFAULT_LIMITS).split('\n')).toEqual([
      'Finish 1 answered issue with Claude Code? zun.velto will continue it in its kept worktree and claim no ready issue.',
      '',
      ...DEFAULT_LIMITS,
    ]);
    expect(finishQuestion('codex', 2, DEFAULT_LIMITS).split('\n')[0]).toBe(
      'Finish 2 answered issues with Codex? zun.velto will continue each in its kept worktree, one at a time, and claim no ready issue.',
    );
    const [start] = backend.called('start_zun_supervisor');
    expect(start!.args).toMatchObject({ input: { sessionId: 'sess-1', agent: 'claude', workspaces: { 'octo/one': '/src/one' }, answeredOnly: true } });
    expect(service.sent('GET', '/v1/github/ready-queue')).toHaveLength(0);
    // The running session hides the button.
    expect(finish()).toBeNull();
  });

  it('Go ZUN sends no answeredOnly; a declined question starts nothing', async () => {
    shellDouble.confirm.mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    const { backend, service } = await renderApp({ backend: IDLE_BACKEND([waitingAnswer('S3', 5)]) });
    await connected();
    await userEvent.click(await screen.findByRole('button', { name: 'Finish answered issues' }));
    await waitFor(() => expect(shellDouble.confirm).toHaveBeenCalledTimes(1));
    await screen.findByRole('button', { name: 'Go ZUN →' });
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    await screen.findByRole('button', { name: 'ZUN ON' });
    const [start] = backend.called('start_zun_supervisor');
    expect(start!.args).not.toHaveProperty('input.answeredOnly');
  });

  it('refuses beside the button when the answers went in the meantime', async () => {
    let answers = [waitingAnswer('S3', 5)];
    const { service } = await renderApp({ backend: { list_zun_answers: () => ({ answers }), list_zun_history: () => [] } });
    await connected();
    const button = await screen.findByRole('button', { name: 'Finish answered issues' });
    answers = [];
    await userEvent.click(button);
    await waitFor(() => expect(document.getElementById('go-refusal')).toHaveTextContent('No answered issue is waiting to be continued.'));
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
  });

  it('shows the button once an answer is saved, and hides it once it is withdrawn', async () => {
    const user = userEvent.setup();
    await renderReport();
    await connected();
    expect(finish()).toBeNull();
    const row = rowOf(report(), 'octo/one#5');
    await user.click(within(row).getByRole('button', { name: 'Answer the question of octo/one#5' }));
    await user.type(within(row).getByRole('textbox'), 'Blue.');
    await user.click(within(row).getByRole('button', { name: 'Save answer' }));
    await screen.findByRole('button', { name: 'Finish answered issues' });
    await user.click(await within(row).findByRole('button', { name: 'Withdraw the answer to octo/one#5' }));
    await waitFor(() => expect(finish()).toBeNull());
  });

  it('reads the answers again when a kept worktree is removed', async () => {
    let answers = [waitingAnswer('S3', 5)];
    await renderApp({ backend: { list_zun_answers: () => ({ answers }), list_zun_history: () => [] } });
    await screen.findByRole('button', { name: 'Finish answered issues' });
    // The answered issue's worktree went: the back end no longer lists its answer.
    answers = [];
    act(() => announceRemoval());
    await waitFor(() => expect(finish()).toBeNull());
  });

  it('reads the answers again when a session ends', async () => {
    let answers: Answer[] = [];
    let current = snapshot({ phase: 'running', sessionId: 'S9', message: 'Claude Code is working.' });
    await renderApp({
      backend: {
        list_zun_answers: () => ({ answers }),
        list_zun_history: () => [],
        recover_zun_supervisor: () => current,
        inspect_zun_supervisor: () => current,
        read_zun_history: () => session('S9', []),
      },
    });
    await screen.findByRole('region', { name: 'Session progress' });
    // The session ended with a question answered in the meantime (in another window).
    answers = [waitingAnswer('S3', 5)];
    current = snapshot({ phase: 'done', sessionId: 'S9', message: 'The ready queue is empty.' });
    await screen.findByRole('button', { name: 'Finish answered issues' }, { timeout: 5_000 });
  });
});
