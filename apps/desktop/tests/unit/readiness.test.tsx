import { screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { notReadyText } from '../../src/readiness';
import type { AgentReadiness } from '../../src/control';
import { connected, goRefusal, renderApp } from './app-support';
import { resetShellDouble } from './shell-double';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

const TOO_OLD = 'Claude Code is too old for the fixed ZUN safety profile. Update it and try again.';
const NOT_RUN = {
  ready: false,
  message: TOO_OLD,
  program: '/usr/local/bin/claude',
  detail: "env: 'node': No such file or directory",
  runnable: false,
  error: "env: 'node': No such file or directory\nsecond line",
};

describe('a client that is not ready', () => {
  it('says it could not be run when its help command did not run, and keeps "too old" for one that ran', () => {
    const base: AgentReadiness = { ready: false, message: TOO_OLD, program: null, detail: null, runnable: true, error: null };
    const cases: [Partial<AgentReadiness>, string][] = [
      [{}, TOO_OLD],
      [{ runnable: false, error: "env: 'node': No such file or directory\nsecond line" }, "Claude Code could not be run: env: 'node': No such file or directory"],
      [{ runnable: false, detail: 'Killed by signal 9' }, 'Claude Code could not be run: Killed by signal 9'],
      [{ runnable: false }, TOO_OLD],
      [{ message: null }, 'Claude Code is not ready on this Mac.'],
    ];
    for (const [fields, text] of cases) expect(notReadyText('claude', { ...base, ...fields })).toBe(text);
  });

  it('reads "Not ready" in its row and keeps Go off with the reason beside it', async () => {
    await renderApp({ backend: { check_agent: (args) => (args?.agent === 'claude' ? NOT_RUN : { ready: true, message: null, program: '/usr/bin/codex' }) } });
    await connected();
    const reason = "Claude Code could not be run: env: 'node': No such file or directory";
    const row = (await screen.findByText(reason, { selector: '.client-message' })).closest('li')!;
    expect(within(row).getByText('Not ready')).toHaveClass('client-status', 'not-ready');
    await waitFor(() => expect(goRefusal()).toHaveTextContent(reason));
    expect(screen.getByRole('button', { name: 'Go ZUN →' })).toBeDisabled();
  });
});
