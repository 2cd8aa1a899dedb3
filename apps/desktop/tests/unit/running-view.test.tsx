import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ZunProgress } from '../../src/control';
import { queuePosition, stepChip } from '../../src/RunningPanel';
import { budgetLine } from '../../src/StartLimits';
import { IDLE_PROGRESS, connected, renderApp } from './app-support';
import { resetShellDouble } from './shell-double';
import { snapshot } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

const REASON = 'The agent reported DONE, but the checks `npm test` failed (exit 1). Its worktree was preserved.';

const row = (issueId: string, status: 'running' | 'done' | 'failed', title = issueId) => ({
  issueId,
  title,
  status,
  issueUrl: `https://github.com/${issueId.replace('#', '/issues/')}`,
  pullRequestUrl: null,
});

const running = snapshot({
  phase: 'running',
  sessionId: 'sess-1',
  currentIssue: 'octo/one#6',
  failedCount: 1,
  items: [row('octo/one#5', 'failed', 'Red tests'), row('octo/one#6', 'running', 'Slow list')],
});

const progress = {
  ...IDLE_PROGRESS,
  sessionId: 'sess-1',
  step: 'agent',
  issueId: 'octo/one#6',
  issueTitle: 'Slow list',
  actions: ['Read src/list.ts', 'Edited src/list.ts', 'Ran `npm test`'],
  usage: '4 turns · 12k tokens · $0.08',
  checking: 'npm test',
};

const journalItem = (issueId: string, status: string, outcomeLine: string | null) => ({
  issueId,
  repo: 'octo/one',
  number: Number(issueId.split('#')[1]),
  title: issueId,
  issueUrl: '',
  status,
  report: null,
  outcomeLine,
  branch: null,
  worktreePath: null,
  worktreeExists: false,
  logPath: null,
  logIncomplete: false,
  pullRequestUrl: null,
  startedAt: '2026-12-15T08:00:00Z',
  endedAt: null,
});

describe('the running view', () => {
  it('comes first under the header with the actions, usage, check and each failure’s reason', async () => {
    await renderApp({
      backend: {
        recover_zun_supervisor: () => running,
        inspect_zun_supervisor: () => running,
        inspect_zun_progress: () => progress,
        read_agent_log: () => ({ text: '{"type":"assistant"}\n', path: '/data/logs/sess-1/octo-one-issue-6.log', size: 21, truncated: false }),
        read_zun_history: () => ({
          sessionId: 'sess-1',
          agent: 'claude',
          startedAt: '2026-12-15T08:00:00Z',
          endedAt: null,
          phase: 'running',
          message: null,
          completedCount: 0,
          failedCount: 1,
          needsInputCount: 0,
          interrupted: false,
          items: [journalItem('octo/one#5', 'failed', REASON), journalItem('octo/one#6', 'running', null)],
        }),
      },
    });
    const region = await screen.findByRole('region', { name: 'Session progress' });
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('ZUN session running');
    expect(screen.queryByText('Ready to go ZUN?')).toBeNull();
    // Right after the header, before the launch card.
    expect(document.querySelector('header.app-header')?.nextElementSibling).toBe(region);

    const actions = await within(region).findByRole('list', { name: "The agent's recent actions, newest last" });
    expect(within(actions).getAllByRole('listitem').map((li) => li.textContent)).toEqual(progress.actions);
    expect(within(region).getByText(/4 turns · 12k tokens · \$0\.08/)).toHaveClass('progress-times');
    expect(within(region).getByText('npm test').closest('p')).toHaveTextContent('Checking: npm test');
    expect(await within(region).findByText(REASON)).toHaveClass('progress-item-reason');
    // This window did not start the session: the queue's size is not known.
    expect(within(region).queryByText(/^issue \d+ of \d+$/)).toBeNull();

    // The raw log is one click away.
    await userEvent.click(within(region).getByRole('button', { name: 'View raw log' }));
    const log = await within(region).findByRole('region', { name: 'Agent log of octo/one#6' });
    expect(await within(log).findByText('/data/logs/sess-1/octo-one-issue-6.log')).toBeInTheDocument();
    await userEvent.click(within(region).getByRole('button', { name: 'Close log' }));
    expect(within(region).queryByRole('region', { name: 'Agent log of octo/one#6' })).toBeNull();
  });

  it('shows a finished needs-input issue’s question, not in the failure colour', async () => {
    const question = 'Should the list keep its scroll position after a refresh?';
    const asking = snapshot({ ...running, failedCount: 0, needsInputCount: 1, items: [{ ...row('octo/one#5', 'done', 'Scroll'), status: 'needs_input' }, running.items[1]] });
    await renderApp({
      backend: {
        recover_zun_supervisor: () => asking,
        inspect_zun_supervisor: () => asking,
        inspect_zun_progress: () => progress,
        read_zun_history: () => ({
          sessionId: 'sess-1',
          agent: 'claude',
          startedAt: '2026-12-15T08:00:00Z',
          endedAt: null,
          phase: 'running',
          message: null,
          completedCount: 0,
          failedCount: 0,
          needsInputCount: 1,
          interrupted: false,
          items: [{ ...journalItem('octo/one#5', 'needs_input', `NEEDS_INPUT: ${question}`), question }, journalItem('octo/one#6', 'running', null)],
        }),
      },
    });
    const region = await screen.findByRole('region', { name: 'Session progress' });
    expect(await within(region).findByText(question)).toHaveClass('progress-item-reason', 'progress-item-question');
    expect(within(region).queryByText(`NEEDS_INPUT: ${question}`)).toBeNull();
  });

  it('says which issue of the queue runs when this window started the session', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    let started = false;
    const current = snapshot({ phase: 'running', sessionId: 'sess-1', currentIssue: 'octo/one#4', items: [row('octo/one#4', 'running')] });
    await renderApp({
      workspaces: { 'octo/one': '/src/one' },
      routes: {
        'GET /v1/github/ready-queue': {
          status: 200,
          json: { count: 3, repos: ['octo/one'], oldest: { number: 4, title: 'Crash', issue_id: 'octo/one#4', url: '', body: '', created_at: '2025-01-01T00:00:00Z', ready_for_agent: true } },
        },
      },
      backend: {
        start_zun_supervisor: () => {
          started = true;
          return current;
        },
        inspect_zun_supervisor: () => (started ? current : snapshot()),
        inspect_zun_progress: () => (started ? { ...IDLE_PROGRESS, sessionId: 'sess-1', step: 'agent', issueId: 'octo/one#4', issueTitle: 'Crash' } : IDLE_PROGRESS),
      },
    });
    await connected();
    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    const region = await screen.findByRole('region', { name: 'Session progress' });
    await waitFor(() => expect(within(region).getByText('issue 1 of 3')).toHaveClass('progress-position'));
  });

  it.each([
    [['a#1', 'a#2'], 'a#2', 3, 'issue 2 of 3'],
    [['a#1'], 'a#1', null, null],
    [['a#1', 'a#2', 'a#3'], 'a#3', 2, null],
    [['a#1'], null, 2, null],
  ])('items %j, current %s, queue %s: %s', (ids, current, size, text) => {
    const snap = snapshot({ phase: 'running', items: ids.map((id) => row(id, 'running')) });
    expect(queuePosition(snap, current, size)).toBe(text);
  });
});

describe('the step chip', () => {
  const base: ZunProgress = {
    ...IDLE_PROGRESS,
    sessionId: 'sess-1',
    step: 'agent',
    issueId: 'octo/one#6',
    actions: [],
    usage: null,
    checking: null,
    fixUpPass: null,
  };
  const wait = { agent: 'Claude Code', since: '2026-12-15T16:00:00Z', until: '2026-12-15T17:00:00Z', resetsAt: null, message: '' };
  const outage = { since: '2026-12-15T16:00:00Z', retryAt: '2026-12-15T16:01:00Z', lastError: null };

  it('follows the step, a wait of the session coming first', () => {
    const cases: [Partial<ZunProgress>, string | null, boolean][] = [
      [{ step: 'preparing' }, 'Preparing', false],
      [{}, 'Agent working', false],
      [{ checking: 'npm test' }, 'Checking', false],
      [{ fixUpPass: 1 }, 'Fix-up pass 1', false],
      [{ fixUpPass: 2, checking: 'npm test' }, 'Checking', false],
      [{ step: 'finalising' }, 'Committing and pushing', false],
      [{ wait: { ...wait, reason: 'usage_limit' } }, 'Waiting: usage limit', true],
      [{ wait: { ...wait, reason: 'temporary' } }, 'Waiting', true],
      [{ outage, checking: 'npm test' }, 'Waiting: zun.velto out of reach', true],
      [{ step: null, issueId: null }, null, false],
    ];
    for (const [fields, label, waiting] of cases) {
      const chip = stepChip({ ...base, ...fields });
      expect(chip === null ? null : chip.label).toBe(label);
      if (chip) expect(chip.waiting).toBe(waiting);
    }
    expect(stepChip(null)).toBeNull();
  });
});

describe('the budget in the running view', () => {
  it('names the budget and what the session used of it', () => {
    const cases: [Parameters<typeof budgetLine>[0], Parameters<typeof budgetLine>[1], string][] = [
      [{ tokens: 2_000_000 }, { tokens: 570_000, usd: 1.2 }, 'Budget 2M tokens · 570k used'],
      [{ tokens: 2_500_000 }, { tokens: 2_100_000, usd: null }, 'Budget 2.5M tokens · 2.1M used'],
      [{ usd: 10 }, { tokens: 570_000, usd: 4.125 }, 'Budget $10.00 · $4.13 used'],
      [{ usd: 10 }, { tokens: 570_000, usd: null }, 'Budget $10.00'],
      [{ tokens: 2_000_000 }, null, 'Budget 2M tokens'],
    ];
    for (const [budget, spent, line] of cases) expect(budgetLine(budget, spent)).toBe(line);
  });

  it('shows the budget and the use the progress answer carries', async () => {
    const runningNow = snapshot({ phase: 'running', sessionId: 'sess-1', currentIssue: 'octo/one#6', items: [row('octo/one#6', 'running', 'Slow list')] });
    await renderApp({
      backend: {
        recover_zun_supervisor: () => runningNow,
        inspect_zun_supervisor: () => runningNow,
        inspect_zun_progress: () => ({
          ...IDLE_PROGRESS,
          sessionId: 'sess-1',
          step: 'agent',
          issueId: 'octo/one#6',
          budget: { tokens: 2_000_000 },
          spent: { tokens: 570_000, usd: 1.5 },
        }),
      },
    });
    const region = await screen.findByRole('region', { name: 'Session progress' });
    await waitFor(() => expect(within(region).getByText(/Budget 2M tokens · 570k used/)).toBeInTheDocument());
  });
});
