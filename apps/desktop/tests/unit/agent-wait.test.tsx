import { render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AgentWaitNotice, formatCountdown, formatWaitLength, localClock } from '../../src/AgentWaitNotice';
import { AttemptLines, attemptLine, waitLines } from '../../src/AttemptLines';
import type { HistoryItem } from '../../src/history';
import { IDLE_PROGRESS, renderApp } from './app-support';
import { resetShellDouble } from './shell-double';
import { snapshot } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

afterEach(() => {
  vi.useRealTimers();
});

const NOW = Date.parse('2026-12-15T16:05:00Z');

const usageWait = {
  reason: 'usage_limit' as const,
  agent: 'Claude Code',
  since: '2026-12-15T16:02:10Z',
  until: '2026-12-15T16:17:00Z',
  resetsAt: '2026-12-15T16:15:00Z',
  message: `Waiting for the Claude Code usage limit to reset at ${localClock('2026-12-15T16:17:00Z')} (local time)`,
};

describe('waiting for the agent service', () => {
  it('formats lengths and countdowns', () => {
    const cases: [number, string][] = [
      [0, '0 s'],
      [45_000, '45 s'],
      [12 * 60_000, '12 min'],
      [72 * 60_000, '1 h 12 min'],
      [120 * 60_000, '2 h 0 min'],
    ];
    for (const [ms, text] of cases) expect(formatWaitLength(ms)).toBe(text);
    expect(formatCountdown('2026-12-15T16:17:00Z', NOW)).toBe('12:00');
    expect(formatCountdown('2026-12-15T17:17:01Z', NOW)).toBe('1:12:01');
    expect(formatCountdown('2026-12-15T16:00:00Z', NOW)).toBe('0:00');
    expect(formatCountdown('not a time', NOW)).toBe('0:00');
  });

  it('reads a time just after midnight as 00, never 24', () => {
    const cases: [Date, string][] = [
      [new Date(2026, 11, 16, 0, 29), '00:29'],
      [new Date(2026, 11, 15, 23, 59), '23:59'],
      [new Date(2026, 11, 15, 9, 5), '09:05'],
    ];
    for (const [at, text] of cases) expect(localClock(at.toISOString())).toBe(text);
  });

  it('shows the reason, the reset, when the agent runs again and the time left', () => {
    render(<AgentWaitNotice wait={usageWait} now={NOW} />);
    const notice = screen.getByRole('status', { name: "Waiting for the agent's service" });
    expect(within(notice).getByText('Claude Code hit its usage limit')).toBeInTheDocument();
    expect(within(notice).getByText(usageWait.message)).toBeInTheDocument();
    expect(within(notice).getByText('Limit resets').nextSibling).toHaveTextContent(localClock(usageWait.resetsAt));
    expect(within(notice).getByText('Runs again at').nextSibling).toHaveTextContent(localClock(usageWait.until));
    expect(within(notice).getByText('12:00')).toHaveClass('agent-wait-countdown');
  });

  it('leaves out the reset when the agent named none', () => {
    render(<AgentWaitNotice wait={{ ...usageWait, reason: 'temporary', resetsAt: null }} now={NOW} />);
    expect(screen.getByText('Claude Code met a temporary error of its service')).toBeInTheDocument();
    expect(screen.queryByText('Limit resets')).toBeNull();
  });

  it('shows the wait in the running view with both stop buttons', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
    const running = snapshot({
      phase: 'running',
      sessionId: 'sess-1',
      currentIssue: 'octo/one#6',
      message: usageWait.message,
      items: [
        { issueId: 'octo/one#6', title: 'Slow list', status: 'running', issueUrl: 'https://github.com/octo/one/issues/6', pullRequestUrl: null },
      ],
    });
    await renderApp({
      backend: {
        recover_zun_supervisor: () => running,
        inspect_zun_supervisor: () => running,
        inspect_zun_progress: () => ({
          ...IDLE_PROGRESS,
          sessionId: 'sess-1',
          step: 'agent',
          issueId: 'octo/one#6',
          issueTitle: 'Slow list',
          issueStartedAt: '2026-12-15T16:00:00Z',
          sessionStartedAt: '2026-12-15T15:00:00Z',
          wait: usageWait,
        }),
      },
    });
    const region = await screen.findByRole('region', { name: 'Session progress' });
    expect(await within(region).findByText('Claude Code hit its usage limit')).toBeInTheDocument();
    expect(within(region).getByText('Waiting: usage limit')).toHaveClass('step-chip');
    expect(within(region).queryByText('Agent working')).toBeNull();
    expect(within(region).getByRole('button', { name: 'Stop after this issue' })).toBeEnabled();
    expect(within(region).getByRole('button', { name: 'Stop now' })).toBeEnabled();
  });
});

describe('a report row of an issue the service held up', () => {
  const item = (extra: Partial<HistoryItem>): HistoryItem => ({
    issueId: 'octo/one#6',
    repo: 'octo/one',
    number: 6,
    title: 'Slow list',
    issueUrl: 'https://github.com/octo/one/issues/6',
    status: 'done',
    report: 'DONE',
    outcomeLine: null,
    branch: null,
    worktreePath: null,
    worktreeExists: false,
    logPath: null,
    logIncomplete: false,
    pullRequestUrl: null,
    startedAt: '2026-12-15T15:00:00Z',
    endedAt: '2026-12-15T17:00:00Z',
    ...extra,
  });

  it('adds up the waits by reason', () => {
    expect(
      waitLines([
        { reason: 'usage_limit', from: '2026-12-15T15:05:00Z', until: '2026-12-15T16:00:00Z', stopped: false },
        { reason: 'temporary', from: '2026-12-15T16:10:00Z', until: '2026-12-15T16:15:00Z', stopped: false },
        { reason: 'usage_limit', from: '2026-12-15T16:20:00Z', until: '2026-12-15T16:37:00Z', stopped: false },
      ]),
    ).toEqual(['Waited 1 h 12 min for the usage limit', 'Waited 5 min after temporary errors']);
    expect(waitLines([])).toEqual([]);
  });

  it('lists each run of the agent', () => {
    const attempts = [
      { startedAt: '2026-12-15T15:00:00Z', endedAt: '2026-12-15T15:05:00Z', setback: 'usage_limit' as const, message: "You've hit your 5-hour limit" },
      { startedAt: '2026-12-15T16:17:00Z', endedAt: '2026-12-15T16:40:00Z', setback: null, message: null },
    ];
    const first = attempts[0]!;
    expect(attemptLine(first, 0)).toBe(
      `Attempt 1 · ${localClock(first.startedAt)}–${localClock(first.endedAt)} · usage limit: You've hit your 5-hour limit`,
    );
    render(
      <AttemptLines
        item={item({ attempts, waits: [{ reason: 'usage_limit', from: '2026-12-15T15:05:00Z', until: '2026-12-15T16:17:00Z', stopped: false }] })}
      />,
    );
    expect(screen.getByText('Waited 1 h 12 min for the usage limit')).toBeInTheDocument();
    expect(within(screen.getByRole('list', { name: 'Agent runs' })).getAllByRole('listitem')).toHaveLength(2);
  });

  it('shows nothing for an issue worked in one run', () => {
    const { container } = render(<AttemptLines item={item({})} />);
    expect(container).toBeEmptyDOMElement();
  });
});
