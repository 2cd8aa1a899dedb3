import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { localClock } from '../../src/AgentWaitNotice';
import { ServiceOutageNotice, retryText } from '../../src/ServiceOutageNotice';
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

const NOW = Date.parse('2026-12-18T03:13:00Z');

const outage = {
  since: '2026-12-18T03:12:00Z',
  retryAt: '2026-12-18T03:13:40Z',
  lastError: "Could not reach zun.velto: Failed to connect to 127.0.0.1 port 8787 after 0 ms: Couldn't connect to server",
};

const line = (notice: HTMLElement) => notice.querySelector('.service-outage-line')?.textContent;

describe('zun.velto out of reach', () => {
  it('counts down to the next try in whole seconds, then minutes', () => {
    const cases: [number, string][] = [
      [40_000, 'in 40 s'],
      [39_200, 'in 40 s'],
      [1_000, 'in 1 s'],
      [300, 'in 1 s'],
      [0, 'now'],
      [-5_000, 'now'],
      [59_000, 'in 59 s'],
      [60_000, 'in 1 min'],
      [100_000, 'in 2 min'],
      [20 * 60_000, 'in 20 min'],
    ];
    for (const [left, text] of cases) expect(retryText(new Date(NOW + left).toISOString(), NOW), `${left} ms`).toBe(text);
    expect(retryText('not a time', NOW)).toBe('now');
  });

  it('says since when, in local time, and when it tries again', () => {
    const { rerender } = render(<ServiceOutageNotice outage={outage} now={NOW} />);
    const notice = screen.getByRole('status', { name: 'Waiting for zun.velto' });
    expect(line(notice)).toBe(`zun.velto is out of reach since ${localClock(outage.since)} — trying again in 40 s`);
    rerender(<ServiceOutageNotice outage={outage} now={NOW + 40_000} />);
    expect(line(notice)).toBe(`zun.velto is out of reach since ${localClock(outage.since)} — trying again now`);
  });

  it('keeps the last error one click away', async () => {
    render(<ServiceOutageNotice outage={outage} now={NOW} />);
    const notice = screen.getByRole('status', { name: 'Waiting for zun.velto' });
    const error = within(notice).getByText(outage.lastError);
    const toggle = within(notice).getByRole('button', { name: 'Show the error' });
    expect(toggle).toHaveAttribute('aria-expanded', 'false');
    expect(toggle).toHaveAttribute('aria-controls', error.id);
    expect(error).not.toBeVisible();

    await userEvent.click(toggle);
    expect(toggle).toHaveAccessibleName('Hide the error');
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    expect(error).toBeVisible();

    await userEvent.click(toggle);
    expect(toggle).toHaveAccessibleName('Show the error');
    expect(error).not.toBeVisible();
  });

  it('offers no disclosure without an error to show', () => {
    render(<ServiceOutageNotice outage={{ ...outage, lastError: null }} now={NOW} />);
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('shows the outage in the running view while the progress names one, counting down each second', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(NOW);
    const running = snapshot({
      phase: 'running',
      sessionId: 'sess-1',
      currentIssue: 'octo/one#6',
      items: [
        { issueId: 'octo/one#6', title: 'Slow list', status: 'running', issueUrl: 'https://github.com/octo/one/issues/6', pullRequestUrl: null },
      ],
    });
    const agentProgress = { ...IDLE_PROGRESS, sessionId: 'sess-1', step: 'agent', issueId: 'octo/one#6', issueTitle: 'Slow list' };
    // As the back end answers: extra members, and an outage it could not describe.
    let outageOnWire: unknown = { ...outage, repeated: 4, message: 'zun.velto is out of reach since 03:12 — trying again in 40 s' };
    let reads = 0;
    await renderApp({
      backend: {
        recover_zun_supervisor: () => running,
        inspect_zun_supervisor: () => running,
        inspect_zun_progress: () => {
          reads += 1;
          return { ...agentProgress, outage: outageOnWire };
        },
      },
    });
    const region = await screen.findByRole('region', { name: 'Session progress' });
    // waitFor polls on the (faked) interval: wait for the first read on real timeouts.
    for (let i = 0; i < 1000 && reads < 1; ++i) await act(() => new Promise((settle) => setTimeout(settle, 10)));
    const notice = await within(region).findByRole('status', { name: 'Waiting for zun.velto' });
    const since = localClock(outage.since);
    expect(line(notice)).toBe(`zun.velto is out of reach since ${since} — trying again in 40 s`);
    expect(within(region).getByRole('button', { name: 'Stop after this issue' })).toBeEnabled();
    expect(within(region).getByRole('button', { name: 'Stop now' })).toBeEnabled();

    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(line(notice)).toBe(`zun.velto is out of reach since ${since} — trying again in 39 s`);

    for (const [wire, shown] of [
      [{ since: outage.since }, false],
      [null, false],
      [{ ...outage, retryAt: '2026-12-18T03:15:00Z' }, true],
    ] as const) {
      outageOnWire = wire;
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2_000);
      });
      expect(within(region).queryByRole('status', { name: 'Waiting for zun.velto' }) !== null, JSON.stringify(wire)).toBe(shown);
    }
    expect(line(within(region).getByRole('status', { name: 'Waiting for zun.velto' }))).toBe(
      `zun.velto is out of reach since ${since} — trying again in 2 min`,
    );
  });
});
