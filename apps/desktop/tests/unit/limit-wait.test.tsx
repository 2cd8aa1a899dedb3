import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { LIMIT_WAIT_INVALID, LIMIT_WAIT_KEY } from '../../src/LimitWaitSetting';
import { settings } from '../../src/settings';
import { KEY, connected, goRefusal, renderApp, shellDouble } from './app-support';
import { resetShellDouble } from './shell-double';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

const hours = () => screen.getByRole('textbox', { name: 'Wait for a usage limit up to' });

async function goAndAgree() {
  shellDouble.confirm.mockResolvedValue(true);
  await connected();
  await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
  await waitFor(() => expect(screen.queryByRole('button', { name: 'Checking…' })).toBeNull());
}

const BASE_INPUT = { sessionId: 'sess-1', agent: 'claude', apiUrl: settings.apiUrl, apiKey: KEY, workspaces: { 'octo/one': '/src/one' } };

describe('the wait for a usage limit', () => {
  it('sits with the other limits, 12 hours untouched', async () => {
    await renderApp();
    expect(hours()).toHaveValue('12');
    expect(screen.getByRole('group', { name: 'Wait for a usage limit' })).toHaveTextContent(
      'Wait for a usage limit up tohours when the agent reaches one0: do not wait',
    );
  });

  it.each([
    ['24', { limitWaitHours: 24 }, '24'],
    ['030', { limitWaitHours: 30 }, '30'],
    ['0', { limitWaitHours: 0 }, '0'],
    ['12', {}, '12'],
  ])('remembers %s hours and starts with %j', async (typed, member, stored) => {
    const { backend } = await renderApp();
    await userEvent.clear(hours());
    await userEvent.type(hours(), typed);
    expect(hours()).toHaveAttribute('aria-invalid', 'false');
    expect(window.localStorage.getItem(LIMIT_WAIT_KEY)).toBe(stored);
    await goAndAgree();
    expect(backend.called('start_zun_supervisor').map((c) => c.args)).toEqual([{ input: { ...BASE_INPUT, ...member } }]);
  });

  it('marks an amount that is none as it is typed, and Go refuses it beside the button', async () => {
    const { backend } = await renderApp();
    await userEvent.clear(hours());
    await userEvent.type(hours(), '1.5');
    expect(hours()).toHaveAttribute('aria-invalid', 'true');
    expect(screen.getByText('Whole hours from 0 to 10000.')).toHaveClass('time-limit-error');
    await goAndAgree();
    expect(goRefusal()).toHaveTextContent(LIMIT_WAIT_INVALID);
    expect(goRefusal()).toHaveClass('go-refusal');
    expect(backend.called('start_zun_supervisor')).toHaveLength(0);
  });
});

describe('the question before a start', () => {
  it('lists the limits in force', async () => {
    await renderApp();
    await userEvent.click(screen.getByRole('checkbox', { name: 'Stop an agent after' }));
    await userEvent.clear(screen.getByRole('textbox', { name: 'Minutes' }));
    await userEvent.type(screen.getByRole('textbox', { name: 'Minutes' }), '045');
    await userEvent.click(screen.getByRole('checkbox', { name: 'Stop the session after' }));
    await userEvent.clear(hours());
    await userEvent.type(hours(), '0');
    await userEvent.clear(screen.getByRole('textbox', { name: 'Wait for zun.velto up to' }));
    await userEvent.type(screen.getByRole('textbox', { name: 'Wait for zun.velto up to' }), '0');
    shellDouble.confirm.mockResolvedValue(false);
    await connected();
    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    await waitFor(() =>
      expect(shellDouble.confirm).toHaveBeenCalledWith(
        [
          'Start 1 ready issue with Claude Code? zun.velto will work oldest-first, one at a time, until the queue is empty.',
          '',
          'Agent time limit: 45 min',
          'Session budget: 2M tokens',
          'Usage-limit wait: none, the issue fails at once',
          'Wait for zun.velto: none, the session fails at once',
        ].join('\n'),
      ),
    );
  });
});
