import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatDuration, formatSize, formatWhen, type HistoryItem, type HistoryRecord, type HistorySummary } from '../../src/history';
import { renderApp, shellDouble } from './app-support';
import { resetShellDouble } from './shell-double';
import { deferred, snapshot, type CommandHandler } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

process.env.TZ = 'UTC';

beforeEach(() => {
  resetShellDouble();
});

afterEach(() => {
  vi.useRealTimers();
});

const QUESTION = 'Should dates follow the user locale or ISO 8601?\nThe issue does not say, and both appear in the code base.';
const REASON = 'The test suite needs a database that is not available here.';

function item(overrides: Partial<HistoryItem> & Pick<HistoryItem, 'issueId'>): HistoryItem {
  const number = Number(overrides.issueId.split('#')[1]);
  return {
    repo: 'octo/one',
    number,
    title: `Issue ${number}`,
    issueUrl: `https://github.com/octo/one/issues/${number}`,
    status: 'done',
    report: null,
    outcomeLine: null,
    branch: `zun/s-1/octo-one-issue-${number}`,
    worktreePath: null,
    worktreeExists: false,
    logPath: `/data/logs/s-1/octo-one-${number}.log`,
    logIncomplete: false,
    pullRequestUrl: null,
    startedAt: '2026-12-15T08:00:00Z',
    endedAt: '2026-12-15T08:04:12Z',
    ...overrides,
  };
}

const ITEMS: HistoryItem[] = [
  item({ issueId: 'octo/one#4', title: 'Crash', outcomeLine: 'Fixed the crash on an empty list.', pullRequestUrl: 'https://github.com/octo/one/pull/9' }),
  item({
    issueId: 'octo/one#5',
    title: 'Question',
    status: 'needs_input',
    outcomeLine: QUESTION,
    worktreePath: '/data/worktrees/s-1/octo-one-issue-5',
    worktreeExists: true,
    startedAt: '2026-12-15T08:04:12Z',
    endedAt: '2026-12-15T08:04:57Z',
  }),
  item({
    issueId: 'octo/one#6',
    title: 'Broken',
    status: 'failed',
    outcomeLine: REASON,
    worktreePath: '/data/worktrees/s-1/octo-one-issue-6',
    worktreeExists: false,
    logIncomplete: true,
    startedAt: '2026-12-15T08:05:00Z',
    endedAt: '2026-12-15T09:17:30Z',
  }),
];

const RECORD: HistoryRecord = {
  sessionId: 's-1',
  agent: 'claude',
  startedAt: '2026-12-15T08:00:00Z',
  endedAt: '2026-12-15T09:17:31Z',
  phase: 'failed',
  message: 'Two issues failed consecutively, so the ZUN safety circuit stopped the queue.',
  completedCount: 1,
  failedCount: 1,
  needsInputCount: 1,
  interrupted: false,
  items: ITEMS,
};

const SNAPSHOT = snapshot({
  phase: 'failed',
  sessionId: 's-1',
  message: RECORD.message,
  completedCount: 1,
  failedCount: 1,
  needsInputCount: 1,
  items: ITEMS.map(({ issueId, title, status, issueUrl, pullRequestUrl }) => ({ issueId, title, status, issueUrl, pullRequestUrl })),
});

const LOG = { text: 'line 1\nline 2\nDONE', path: '/data/logs/s-1/octo-one-4.log', size: 3 * 1024 * 1024, truncated: true };

function finishedBackend(overrides: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  return {
    recover_zun_supervisor: () => SNAPSHOT,
    inspect_zun_supervisor: () => SNAPSHOT,
    read_zun_history: (args) => {
      if (args?.sessionId !== 's-1') throw `No ZUN session ${String(args?.sessionId)} is recorded on this Mac.`;
      return RECORD;
    },
    read_agent_log: () => LOG,
    list_zun_history: () => [],
    ...overrides,
  };
}

const report = () => screen.getByRole('region', { name: 'Ready for review' });

async function renderFinished(options: Parameters<typeof renderApp>[0]) {
  const rendered = await renderApp(options);
  await screen.findByRole('region', { name: 'Ready for review' });
  return rendered;
}
const rowOf = (container: HTMLElement, issueId: string) => within(container).getByText(issueId).closest('li') as HTMLElement;

describe('session report rows', () => {
  it('adds each issue’s outcome, duration, kept worktree and log to the snapshot’s rows', async () => {
    const { backend } = await renderFinished({ backend: finishedBackend() });
    await screen.findByText(QUESTION, { normalizer: (text) => text });
    expect(backend.called('read_zun_history').map((c) => c.args)).toEqual([{ sessionId: 's-1' }]);

    const done = rowOf(report(), 'octo/one#4');
    expect(within(done).getByText('Fixed the crash on an empty list.')).toHaveClass('session-item-outcome');
    expect(within(done).getByText('4 min 12 s')).toBeInTheDocument();
    expect(within(done).getByRole('button', { name: 'Review draft PR →' })).toBeInTheDocument();
    expect(within(done).queryByRole('button', { name: /^Copy path/ })).toBeNull();

    const asked = rowOf(report(), 'octo/one#5');
    expect(within(asked).getByText('Needs input')).toHaveClass('item-needs_input');
    expect(within(asked).getByText('45 s')).toBeInTheDocument();
    // The path is cut in the middle when it does not fit: the folder's own name stays,
    // the whole path is in the tooltip.
    const path = within(asked).getByTitle('/data/worktrees/s-1/octo-one-issue-5 (in Kept worktrees)');
    expect(path).toHaveClass('session-item-path');
    expect(path).toHaveTextContent('/data/worktrees/s-1/octo-one-issue-5');
    expect(within(path).getByText('/octo-one-issue-5')).toHaveClass('path-tail');
    expect(within(asked).getByRole('button', { name: 'Open issue →' })).toBeInTheDocument();

    // A worktree that is gone offers no path; the failure's reason is shown in full.
    const failed = rowOf(report(), 'octo/one#6');
    expect(within(failed).getByText(REASON)).toHaveClass('session-item-outcome', 'outcome-failed');
    expect(within(failed).getByText('1 h 12 min')).toBeInTheDocument();
    expect(within(failed).queryByText('/data/worktrees/s-1/octo-one-issue-6')).toBeNull();
    expect(within(failed).queryByRole('button', { name: /^Show folder/ })).toBeNull();
    expect(within(failed).getByRole('button', { name: /^View log/ })).toBeInTheDocument();
  });

  it('says plainly above the rows that the session ended with failures', async () => {
    await renderFinished({ backend: finishedBackend() });
    const statement = await within(report()).findByText(
      'This ZUN session ended with a failure: Two issues failed consecutively, so the ZUN safety circuit stopped the queue. 1 issue failed.',
    );
    expect(statement).toHaveClass('session-failure');
    // The status card keeps its own texts.
    const card = screen.getByRole('region', { name: 'ZUN session' });
    expect(within(card).getByRole('heading', { name: RECORD.message! })).toBeInTheDocument();
    expect(within(card).getByText('1 done · 1 failed · 1 need input')).toBeInTheDocument();
  });

  it.each([
    { name: 'a clean session', fields: { phase: 'done', failedCount: 0, message: 'The ready queue is empty.' }, interrupted: false, text: null },
    { name: 'failed issues in a finished queue', fields: { phase: 'done', failedCount: 2, message: 'The ready queue is empty.' }, interrupted: false, text: '2 issues failed.' },
    {
      name: 'an interrupted session',
      fields: { phase: 'failed', failedCount: 0, message: 'zun.velto ended during this session.' },
      interrupted: true,
      text: 'This ZUN session was interrupted and marked as failed: zun.velto ended during this session.',
    },
    { name: 'a failure without a message', fields: { phase: 'failed', failedCount: 0, message: null }, interrupted: false, text: 'This ZUN session ended with a failure.' },
  ])('words the end of $name', async ({ fields, interrupted, text }) => {
    const finished = { ...SNAPSHOT, ...fields };
    await renderFinished({
      backend: finishedBackend({
        recover_zun_supervisor: () => finished,
        inspect_zun_supervisor: () => finished,
        read_zun_history: () => ({ ...RECORD, ...fields, interrupted }),
      }),
    });
    await within(report()).findByText(REASON);
    const statement = report().querySelector('.session-failure');
    expect(statement?.textContent ?? null).toBe(text);
  });

  it('keeps the snapshot’s rows and shows the journal’s failure as text', async () => {
    await renderFinished({
      backend: finishedBackend({
        read_zun_history: () => {
          throw 'No ZUN session s-1 is recorded on this Mac.';
        },
      }),
    });
    expect(await within(report()).findByText('No ZUN session s-1 is recorded on this Mac.')).toHaveClass('report-error');
    const rows = within(report()).getAllByRole('listitem');
    expect(rows.map((row) => row.textContent)).toEqual([
      'octo/one#4CrashDoneReview draft PR →',
      'octo/one#5QuestionNeeds inputOpen issue →',
      'octo/one#6BrokenFailedOpen issue →',
    ]);
  });

  it('shows an unreadable journal answer as text', async () => {
    await renderFinished({ backend: finishedBackend({ read_zun_history: () => ({ sessionId: 's-1', items: 'none' }) }) });
    expect(await within(report()).findByText('The session journal sent an answer that could not be read.')).toBeInTheDocument();
  });

  it('reads the journal again only when the snapshot changes', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const polls = [SNAPSHOT, SNAPSHOT, { ...SNAPSHOT, sessionId: 's-2' }];
    const { backend } = await renderFinished({
      backend: finishedBackend({
        inspect_zun_supervisor: () => polls.shift() ?? { ...SNAPSHOT, sessionId: 's-2' },
        read_zun_history: (args) => ({ ...RECORD, sessionId: String(args?.sessionId) }),
      }),
    });
    await within(report()).findByText(REASON);
    for (let i = 0; i < 3; i += 1) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2_000);
      });
    }
    await waitFor(() => expect(backend.called('read_zun_history').map((c) => c.args?.sessionId)).toEqual(['s-1', 's-2']));
  });

  it('copies a kept worktree’s path and shows its folder', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await renderFinished({ backend: finishedBackend() });
    const asked = rowOf(report(), 'octo/one#5');
    await within(asked).findByText('45 s');

    await userEvent.click(within(asked).getByRole('button', { name: /^Copy path/ }));
    expect(writeText).toHaveBeenCalledWith('/data/worktrees/s-1/octo-one-issue-5');
    expect(await within(asked).findByText('Path copied.')).toHaveClass('session-item-notice');

    await userEvent.click(within(asked).getByRole('button', { name: /^Show folder/ }));
    expect(shellDouble.revealPath).toHaveBeenCalledWith('/data/worktrees/s-1/octo-one-issue-5');
  });

  it('shows a refused folder and a refused copy as text', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: vi.fn().mockRejectedValue(new Error('denied')) }, configurable: true });
    document.execCommand = vi.fn().mockReturnValue(false);
    shellDouble.revealPath.mockRejectedValue('That folder is not inside the zun.velto data folder.');
    await renderFinished({ backend: finishedBackend() });
    const asked = rowOf(report(), 'octo/one#5');
    await within(asked).findByText('45 s');

    await userEvent.click(within(asked).getByRole('button', { name: /^Show folder/ }));
    expect(await within(asked).findByText('That folder is not inside the zun.velto data folder.')).toHaveClass('failed');
    await userEvent.click(within(asked).getByRole('button', { name: /^Copy path/ }));
    expect(await within(asked).findByText('The path could not be copied to the clipboard.')).toHaveClass('failed');
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('log panel', () => {
  it('opens the tail of one issue’s log, one panel at a time', async () => {
    const { backend } = await renderFinished({ backend: finishedBackend() });
    const done = rowOf(report(), 'octo/one#4');
    await userEvent.click(await within(done).findByRole('button', { name: /^View log/ }));

    const panel = await screen.findByRole('region', { name: 'Agent log of octo/one#4' });
    expect(within(panel).getByLabelText('Log text')).toHaveTextContent('line 1 line 2 DONE');
    expect(within(panel).getByLabelText('Log text').tagName).toBe('PRE');
    expect(within(panel).getByText(LOG.path)).toHaveClass('log-path');
    expect(within(panel).getByText('Showing the end of a 3.0 MB log.')).toBeInTheDocument();
    expect(within(done).getByRole('button', { name: /^View log/ })).toHaveAttribute('aria-expanded', 'true');
    expect(backend.called('read_agent_log').map((c) => c.args)).toEqual([{ sessionId: 's-1', issueId: 'octo/one#4' }]);

    await userEvent.click(within(rowOf(report(), 'octo/one#6')).getByRole('button', { name: /^View log/ }));
    const failed = await screen.findByRole('region', { name: 'Agent log of octo/one#6' });
    expect(within(failed).getByText('Showing the end of a 3.0 MB log. Part of the agent’s output could not be written to this log.')).toBeInTheDocument();
    expect(screen.queryByRole('region', { name: 'Agent log of octo/one#4' })).toBeNull();

    await userEvent.click(within(failed).getByRole('button', { name: 'Close log' }));
    expect(screen.queryByRole('region', { name: /Agent log/ })).toBeNull();

    // Escape closes an open log too.
    await userEvent.click(within(done).getByRole('button', { name: /^View log/ }));
    await screen.findByRole('region', { name: 'Agent log of octo/one#4' });
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('region', { name: /Agent log/ })).toBeNull();
    expect(within(done).getByRole('button', { name: /^View log/ })).toHaveAttribute('aria-expanded', 'false');
  });

  it('shows a log that cannot be read as text', async () => {
    await renderFinished({
      backend: finishedBackend({
        read_agent_log: () => {
          throw 'The agent log /data/logs/s-1/octo-one-4.log could not be read: No such file or directory';
        },
      }),
    });
    await userEvent.click(await within(rowOf(report(), 'octo/one#4')).findByRole('button', { name: /^View log/ }));
    const panel = await screen.findByRole('region', { name: 'Agent log of octo/one#4' });
    expect(await within(panel).findByText('The agent log /data/logs/s-1/octo-one-4.log could not be read: No such file or directory')).toHaveClass('log-error');
    expect(within(panel).queryByLabelText('Log text')).toBeNull();
  });

  it('offers no log for an issue without one', async () => {
    await renderFinished({
      backend: finishedBackend({ read_zun_history: () => ({ ...RECORD, items: ITEMS.map((i) => ({ ...i, logPath: null })) }) }),
    });
    await within(report()).findByText(REASON);
    expect(within(report()).queryByRole('button', { name: /^View log/ })).toBeNull();
  });
});

const SUMMARIES: HistorySummary[] = [
  { sessionId: 's-2', agent: 'codex', startedAt: '2026-12-15T10:30:00Z', endedAt: null, phase: 'running', message: null, completedCount: 0, failedCount: 0, needsInputCount: 0, itemCount: 1 },
  { sessionId: 's-1', agent: 'claude', startedAt: RECORD.startedAt, endedAt: RECORD.endedAt, phase: 'failed', message: RECORD.message, completedCount: 1, failedCount: 1, needsInputCount: 1, itemCount: 3 },
];

const RUNNING_RECORD: HistoryRecord = {
  ...RECORD,
  sessionId: 's-2',
  agent: 'codex',
  startedAt: '2026-12-15T10:30:00Z',
  endedAt: null,
  phase: 'running',
  message: null,
  completedCount: 0,
  failedCount: 0,
  needsInputCount: 0,
  items: [item({ issueId: 'octo/one#7', title: 'Slow start', status: 'running', endedAt: null })],
};

function historyBackend(overrides: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  const records: Record<string, HistoryRecord> = { 's-1': RECORD, 's-2': RUNNING_RECORD };
  return {
    list_zun_history: () => SUMMARIES,
    read_zun_history: (args) => {
      const record = records[String(args?.sessionId)];
      if (!record) throw `No ZUN session ${String(args?.sessionId)} is recorded on this Mac.`;
      return record;
    },
    read_agent_log: () => LOG,
    ...overrides,
  };
}

const history = () => screen.getByRole('region', { name: 'Past sessions' });

describe('past sessions', () => {
  it('lists the journal’s sessions newest first with date, agent, counters and phase', async () => {
    await renderApp({ backend: historyBackend() });
    const list = await within(history()).findByRole('list');
    const rows = within(list).getAllByRole('listitem');
    expect(rows.map((row) => row.textContent)).toEqual([
      '15 Dec 2026, 10:30 · Codex0 done · 0 failed · 0 need inputRunningOpen report →',
      '15 Dec 2026, 08:00 · Claude Code1 done · 1 failed · 1 need inputFailedOpen report →',
    ]);
    expect(within(rows[1]!).getByText('Failed')).toHaveClass('session-item-status', 'item-failed');
  });

  it('lists a journal that cannot be read as such, with nothing to open', async () => {
    await renderApp({
      backend: historyBackend({
        list_zun_history: () => [
          { sessionId: 's-9', unreadable: true, reason: 'it is not complete JSON: unexpected end of input' },
        ],
      }),
    });
    const list = await within(history()).findByRole('list');
    const rows = within(list).getAllByRole('listitem');
    expect(rows.map((row) => row.textContent)).toEqual([
      'Session s-9Its journal cannot be read: it is not complete JSON: unexpected end of input',
    ]);
    expect(within(rows[0]!).queryByRole('button')).toBeNull();
  });

  it.each([
    { name: 'an empty journal', backend: { list_zun_history: () => [] }, text: 'No ZUN session is recorded on this Mac yet.' },
    {
      name: 'a journal that cannot be read',
      backend: {
        list_zun_history: () => {
          throw 'Could not read the session journal at /data/journal: Permission denied';
        },
      },
      text: 'Could not read the session journal at /data/journal: Permission denied',
    },
    { name: 'an unreadable answer', backend: { list_zun_history: () => ({}) }, text: 'The session journal sent an answer that could not be read.' },
  ])('says so for $name', async ({ backend, text }) => {
    await renderApp({ backend: historyBackend(backend) });
    expect(await within(history()).findByText(text)).toBeInTheDocument();
  });

  it('reads the list again on request and when the session on screen changes', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const polls = [snapshot(), snapshot({ phase: 'running', sessionId: 's-3' })];
    const { backend } = await renderApp({
      backend: historyBackend({ inspect_zun_supervisor: () => polls.shift() ?? snapshot({ phase: 'running', sessionId: 's-3' }) }),
    });
    await within(history()).findByRole('list');
    const initial = backend.called('list_zun_history').length;
    await userEvent.click(within(history()).getByRole('button', { name: 'Refresh past sessions' }));
    await waitFor(() => expect(backend.called('list_zun_history')).toHaveLength(initial + 1));
    for (let i = 0; i < 3; i += 1) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2_000);
      });
    }
    await waitFor(() => expect(backend.called('list_zun_history')).toHaveLength(initial + 2));
  });

  it('opens a past session as a read-only report with the same rows, and goes back', async () => {
    await renderApp({ backend: historyBackend() });
    await userEvent.click(await within(history()).findByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' }));

    const past = await within(history()).findByRole('region', { name: 'Session of 15 Dec 2026, 08:00' });
    expect(within(past).getByText('15 Dec 2026, 08:00 · Claude Code')).toBeInTheDocument();
    expect(within(past).getByText('1 done · 1 failed · 1 need input')).toBeInTheDocument();
    expect(
      await within(past).findByText(
        'This ZUN session ended with a failure: Two issues failed consecutively, so the ZUN safety circuit stopped the queue. 1 issue failed.',
      ),
    ).toBeInTheDocument();
    const rows = within(past).getAllByRole('listitem');
    expect(rows).toHaveLength(3);
    expect(within(rows[1]!).getByText(QUESTION, { normalizer: (text) => text })).toBeInTheDocument();
    expect(within(rows[1]!).getByRole('button', { name: /^Show folder/ })).toBeInTheDocument();

    await userEvent.click(within(rows[0]!).getByRole('button', { name: 'Review draft PR →' }));
    expect(shellDouble.openUrl).toHaveBeenCalledWith('https://github.com/octo/one/pull/9');
    await userEvent.click(within(rows[0]!).getByRole('button', { name: /^View log/ }));
    expect(await within(past).findByLabelText('Log text')).toHaveTextContent('line 1');

    await userEvent.click(within(past).getByRole('button', { name: '← All sessions' }));
    expect(within(history()).getAllByRole('button', { name: /^Open report of/ })).toHaveLength(2);
  });

  it('keeps an open report and its log on screen while the live session changes', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const later = deferred<HistorySummary[]>();
    let lists = 0;
    const { backend } = await renderApp({
      backend: historyBackend({
        inspect_zun_supervisor: () => snapshot({ phase: 'running', sessionId: 's-3' }),
        list_zun_history: () => {
          lists += 1;
          return lists === 1 ? SUMMARIES : later.promise;
        },
      }),
    });
    await userEvent.click(await within(history()).findByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' }));
    const past = await within(history()).findByRole('region', { name: 'Session of 15 Dec 2026, 08:00' });
    const rows = await within(past).findAllByRole('listitem');
    await userEvent.click(within(rows[0]!).getByRole('button', { name: /^View log/ }));
    expect(await within(past).findByLabelText('Log text')).toHaveTextContent('line 1');
    const records = backend.called('read_zun_history').length;

    // The next poll answers another session: the list and the record are read again
    // while the open report and its log stay as they are.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    await waitFor(() => expect(backend.called('list_zun_history')).toHaveLength(2));
    await waitFor(() => expect(backend.called('read_zun_history').length).toBeGreaterThan(records));
    expect(within(history()).queryByText('Reading the session journal…')).toBeNull();
    expect(within(history()).getByRole('region', { name: 'Session of 15 Dec 2026, 08:00' })).toBeInTheDocument();
    expect(within(history()).getByLabelText('Log text')).toHaveTextContent('line 1');

    await act(async () => {
      later.resolve(SUMMARIES);
    });
    expect(within(history()).getByLabelText('Log text')).toHaveTextContent('line 1');
  });

  it('shows a record that cannot be read as text', async () => {
    await renderApp({
      backend: historyBackend({
        read_zun_history: () => {
          throw 'The journal record of s-1 could not be read: unexpected end of input';
        },
      }),
    });
    await userEvent.click(await within(history()).findByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' }));
    expect(await within(history()).findByText('The journal record of s-1 could not be read: unexpected end of input')).toHaveClass('report-error');
    expect(within(history()).getByRole('button', { name: '← All sessions' })).toBeInTheDocument();
  });

  it('reads the log of an issue left running by an interrupted session once', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const interrupted = { ...RUNNING_RECORD, phase: 'failed', interrupted: true, message: 'zun.velto ended during this session.' };
    const { backend } = await renderApp({
      backend: historyBackend({
        list_zun_history: () => [{ ...SUMMARIES[0]!, phase: 'failed', message: interrupted.message }],
        read_zun_history: () => interrupted,
      }),
    });
    await userEvent.click(await within(history()).findByRole('button', { name: 'Open report of 15 Dec 2026, 10:30' }));
    const past = await within(history()).findByRole('region', { name: 'Session of 15 Dec 2026, 10:30' });
    expect(
      await within(past).findByText('This ZUN session was interrupted and marked as failed: zun.velto ended during this session.'),
    ).toBeInTheDocument();
    await userEvent.click(within(past).getByRole('button', { name: /^View log/ }));
    expect(await within(past).findByLabelText('Log text')).toHaveTextContent('line 1');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6_000);
    });
    expect(backend.called('read_agent_log')).toHaveLength(1);
    expect(backend.called('read_zun_history')).toHaveLength(1);
  });

  it('follows a running session and its running issue’s log every two seconds', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let records = 0;
    let logs = 0;
    const { backend } = await renderApp({
      backend: historyBackend({
        read_zun_history: () => {
          records += 1;
          if (records < 3) return RUNNING_RECORD;
          return { ...RUNNING_RECORD, phase: 'done', endedAt: '2026-12-15T10:41:00Z', items: [{ ...RUNNING_RECORD.items[0]!, status: 'done', endedAt: '2026-12-15T10:41:00Z' }] };
        },
        read_agent_log: () => {
          logs += 1;
          return { ...LOG, text: `read ${logs}`, truncated: false, size: 6 };
        },
      }),
    });
    await userEvent.click(await within(history()).findByRole('button', { name: 'Open report of 15 Dec 2026, 10:30' }));
    const past = await within(history()).findByRole('region', { name: 'Session of 15 Dec 2026, 10:30' });
    await userEvent.click(await within(past).findByRole('button', { name: /^View log/ }));
    const panel = await within(past).findByRole('region', { name: 'Agent log of octo/one#7' });
    expect(await within(panel).findByText('read 1')).toBeInTheDocument();
    expect(within(panel).getByText('Read again every 2 seconds while this issue runs.')).toBeInTheDocument();

    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(await within(panel).findByText('read 2')).toBeInTheDocument();

    // The next record says the issue and the session are over: the reading stops.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    const row = within(past).getByRole('listitem');
    expect(await within(row).findByText('Done', { selector: '.session-item-status' })).toHaveClass('item-done');
    const settledLogs = backend.called('read_agent_log').length;
    const settledRecords = backend.called('read_zun_history').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6_000);
    });
    expect(backend.called('read_agent_log')).toHaveLength(settledLogs);
    expect(backend.called('read_zun_history')).toHaveLength(settledRecords);
    expect(within(panel).queryByText('Read again every 2 seconds while this issue runs.')).toBeNull();
  });
});

describe('journal texts', () => {
  it.each([
    ['2026-12-15T08:00:00Z', '2026-12-15T08:00:45Z', '45 s'],
    ['2026-12-15T08:00:00Z', '2026-12-15T08:04:12Z', '4 min 12 s'],
    ['2026-12-15T08:00:00Z', '2026-12-15T10:03:59Z', '2 h 3 min'],
    ['2026-12-15T08:00:00Z', null, null],
    ['2026-12-15T08:00:00Z', '2026-12-15T07:00:00Z', null],
    ['not a time', '2026-12-15T07:00:00Z', null],
  ])('lasts from %s to %s: %s', (start, end, text) => {
    expect(formatDuration(start, end)).toBe(text);
  });

  it.each([
    [1, '1 byte'],
    [900, '900 bytes'],
    [65_536, '64 KB'],
    [3 * 1024 * 1024 + 200_000, '3.2 MB'],
  ])('sizes %d bytes as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('shows an unreadable time as it is', () => {
    expect(formatWhen('yesterday')).toBe('yesterday');
    expect(formatWhen('2026-12-15T08:03:12Z')).toBe('15 Dec 2026, 08:03');
  });
});

const STOPPED_LINE = 'Stopped by the user from this Mac before Claude Code finished. Its worktree was kept as it was.';

describe('keyboard, names and stopped issues', () => {
  it('moves the focus into an opened report, from a closed log to its button, and back to the report’s row', async () => {
    await renderApp({ backend: historyBackend() });
    await userEvent.click(await within(history()).findByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' }));
    const past = await within(history()).findByRole('region', { name: 'Session of 15 Dec 2026, 08:00' });
    expect(past).toHaveFocus();

    const rows = await within(past).findAllByRole('listitem');
    await userEvent.click(within(rows[2]!).getByRole('button', { name: 'View log of octo/one#6' }));
    const panel = await within(past).findByRole('region', { name: 'Agent log of octo/one#6' });
    await userEvent.click(within(panel).getByRole('button', { name: 'Close log' }));
    expect(within(rows[2]!).getByRole('button', { name: 'View log of octo/one#6' })).toHaveFocus();

    await userEvent.click(within(past).getByRole('button', { name: '← All sessions' }));
    expect(within(history()).getByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' })).toHaveFocus();
  });

  it('names each row’s buttons by its issue', async () => {
    await renderFinished({ backend: finishedBackend() });
    const asked = rowOf(report(), 'octo/one#5');
    await within(asked).findByText('45 s');
    for (const name of ['Copy path of octo/one#5', 'Show folder of octo/one#5', 'View log of octo/one#5']) {
      expect(within(asked).getByRole('button', { name })).toBeInTheDocument();
    }
    expect(within(rowOf(report(), 'octo/one#4')).getByRole('button', { name: 'View log of octo/one#4' })).toBeInTheDocument();
  });

  it('words the report’s heading by what happened', async () => {
    const nothing = { ...SNAPSHOT, items: SNAPSHOT.items.map((i) => ({ ...i, pullRequestUrl: null })) };
    await renderApp({
      backend: finishedBackend({ recover_zun_supervisor: () => nothing, inspect_zun_supervisor: () => nothing }),
    });
    const region = await screen.findByRole('region', { name: 'Nothing to review' });
    expect(within(region).getByText('No draft pull request was created in this session. Open each issue to see where it stands.')).toBeInTheDocument();
    expect(screen.queryByRole('region', { name: 'Ready for review' })).toBeNull();
  });

  it('says when a session\'s end is not yet delivered to zun.velto', async () => {
    await renderApp({
      backend: historyBackend({
        list_zun_history: () => [SUMMARIES[0]!, { ...SUMMARIES[1]!, phase: 'failed', undeliveredUpdates: 2 }],
      }),
    });
    const list = await within(history()).findByRole('list');
    const rows = within(list).getAllByRole('listitem');
    expect(within(rows[1]!).getByText('Not yet delivered to zun.velto; sent at the next start.')).toBeInTheDocument();
    expect(within(rows[0]!).queryByText(/Not yet delivered/)).toBeNull();
  });

  it('labels an issue stopped by the user "Stopped" and counts it apart from the failed ones', async () => {
    const items = ITEMS.map((i) => (i.issueId === 'octo/one#6' ? { ...i, outcomeLine: STOPPED_LINE } : i));
    const stopped = { ...RECORD, phase: 'stopped', message: 'Stopped now.', items };
    await renderApp({
      backend: historyBackend({
        list_zun_history: () => [SUMMARIES[0]!, { ...SUMMARIES[1]!, phase: 'stopped', message: 'Stopped now.', stoppedCount: 1 }],
        read_zun_history: () => stopped,
      }),
    });
    const list = await within(history()).findByRole('list');
    const rows = within(list).getAllByRole('listitem');
    expect(rows[1]!.textContent).toBe('15 Dec 2026, 08:00 · Claude Code1 done · 0 failed · 1 stopped · 1 need inputStoppedOpen report →');
    // A list answer without the figure counts every failed issue as failed.
    expect(rows[0]!.textContent).toContain('0 done · 0 failed · 0 need input');

    await userEvent.click(within(rows[1]!).getByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' }));
    const past = await within(history()).findByRole('region', { name: 'Session of 15 Dec 2026, 08:00' });
    const issue = rowOf(past, 'octo/one#6');
    expect(await within(issue).findByText('Stopped')).toHaveClass('item-stopped');
    expect(within(issue).queryByText('Failed')).toBeNull();
    expect(within(past).getByText('1 done · 0 failed · 1 stopped · 1 need input')).toBeInTheDocument();
  });

  it('reads a done session with failed issues "Done · 1 failed" in the lighter failure colour, in the list and the report', async () => {
    const done = { ...RECORD, phase: 'done', message: 'The ready queue is empty.' };
    await renderApp({
      backend: historyBackend({
        list_zun_history: () => [SUMMARIES[0]!, { ...SUMMARIES[1]!, phase: 'done', message: 'The ready queue is empty.' }],
        read_zun_history: () => done,
      }),
    });
    const list = await within(history()).findByRole('list');
    const row = within(list).getAllByRole('listitem')[1]!;
    expect(within(row).getByText('Done · 1 failed')).toHaveClass('session-item-status', 'item-done-failed');
    expect(within(row).queryByText('Done')).toBeNull();
    await userEvent.click(within(row).getByRole('button', { name: 'Open report of 15 Dec 2026, 08:00' }));
    const past = await within(history()).findByRole('region', { name: 'Session of 15 Dec 2026, 08:00' });
    expect(await within(past).findByText('Done · 1 failed')).toHaveClass('item-done-failed');
  });

  it('counts an issue stopped by the user as stopped on the status card, and colours a done session with failures apart', async () => {
    const items = ITEMS.map((i) => (i.issueId === 'octo/one#6' ? { ...i, outcomeLine: STOPPED_LINE } : i));
    const stoppedSnapshot = { ...SNAPSHOT, phase: 'stopped' as const, message: 'Stopped now.' };
    const view = await renderApp({
      backend: finishedBackend({
        recover_zun_supervisor: () => stoppedSnapshot,
        inspect_zun_supervisor: () => stoppedSnapshot,
        read_zun_history: () => ({ ...RECORD, phase: 'stopped', items }),
      }),
    });
    const card = await screen.findByRole('region', { name: 'ZUN session' });
    expect(await within(card).findByText('1 done · 0 failed · 1 stopped · 1 need input')).toBeInTheDocument();
    expect(card).toHaveClass('session-stopped');
    view.view.unmount();

    const doneSnapshot = { ...SNAPSHOT, phase: 'done' as const, message: 'The ready queue is empty.' };
    await renderApp({
      backend: finishedBackend({
        recover_zun_supervisor: () => doneSnapshot,
        inspect_zun_supervisor: () => doneSnapshot,
        read_zun_history: () => ({ ...RECORD, phase: 'done' }),
      }),
    });
    const doneCard = await screen.findByRole('region', { name: 'ZUN session' });
    await waitFor(() => expect(doneCard).toHaveClass('session-done-failed'));
  });

  it('shows "Worktree removed" in the open report once Kept worktrees removed it', async () => {
    const kept = { ...ITEMS[1]! };
    const worktree = {
      path: kept.worktreePath,
      sessionFolder: 's-1',
      issueFolder: 'octo-one-issue-5',
      issue: 'octo/one#5',
      sessionId: 's-1',
      issueId: 'octo/one#5',
      repo: 'octo/one',
      title: 'Question',
      status: 'needs_input',
      outcomeLine: null,
      branch: kept.branch,
      checkout: '/src/one',
      running: false,
      lastChangedAt: '2026-12-15T08:04:57Z',
      sizeBytes: 4096,
      sizeText: '4.0 KB',
      changedFiles: 0,
      unpushedCommits: 0,
      holdsWork: false,
      workText: null,
      detailsError: null,
    };
    let removed = false;
    await renderFinished({
      backend: finishedBackend({
        read_zun_history: () => ({ ...RECORD, items: ITEMS.map((i) => (i.issueId === kept.issueId ? { ...i, worktreeExists: !removed } : i)) }),
        list_kept_worktrees: () => ({ worktrees: removed ? [] : [worktree], gone: [], totalBytes: 4096, totalText: '4.0 KB', sizesPending: false, sessionRunning: false }),
        remove_kept_worktree: () => {
          removed = true;
          return { message: 'Removed the worktree of octo/one#5.' };
        },
      }),
    });
    shellDouble.confirm.mockResolvedValue(true);
    const row = rowOf(report(), 'octo/one#5');
    await within(row).findByRole('button', { name: 'Copy path of octo/one#5' });
    const keptSection = screen.getByRole('region', { name: 'Kept worktrees' });
    await userEvent.click(await within(keptSection).findByRole('button', { name: 'Remove the worktree of octo/one#5' }));
    expect(await within(row).findByText('Worktree removed')).toBeInTheDocument();
    expect(within(row).queryByRole('button', { name: 'Copy path of octo/one#5' })).toBeNull();
    expect(within(row).queryByRole('button', { name: 'Show folder of octo/one#5' })).toBeNull();
  });
});
