import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../../src/settings';
import {
  BUDGET_INVALID,
  BUDGET_NO_COST,
  SESSION_BUDGET_KEY,
  parseBudget,
  readSessionBudget,
} from '../../src/SessionBudgetSetting';
import { KEY, connected, goRefusal, renderApp, shellDouble } from './app-support';
import { resetShellDouble } from './shell-double';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

const budgetBox = () => screen.getByRole('checkbox', { name: 'Stop the session after' });
const amount = () => screen.getByRole('textbox', { name: 'Budget' });
const unit = () => screen.getByRole('combobox', { name: 'Budget unit' });

async function goAndAgree() {
  shellDouble.confirm.mockResolvedValue(true);
  await connected();
  await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
  await waitFor(() => expect(screen.queryByRole('button', { name: 'Checking…' })).toBeNull());
}

const startInput = (extra: Record<string, unknown>) => ({
  input: { sessionId: 'sess-1', agent: 'claude', apiUrl: settings.apiUrl, apiKey: KEY, workspaces: { 'octo/one': '/src/one' }, ...extra },
});

describe('session budget', () => {
  it('reads amounts in millions of tokens or in dollars', () => {
    const cases: [Parameters<typeof parseBudget>[0], string, ReturnType<typeof parseBudget>][] = [
      ['tokens', '2', { tokens: 2_000_000 }],
      ['tokens', '0.25', { tokens: 250_000 }],
      ['tokens', '1.5', { tokens: 1_500_000 }],
      ['usd', '5', { usd: 5 }],
      ['usd', '12.50', { usd: 12.5 }],
      ['tokens', '0', null],
      ['tokens', '-1', null],
      ['tokens', '2M', null],
      ['tokens', '', null],
      ['usd', '1.005', null],
      ['usd', '1e3', null],
      ['usd', '2000000', null],
    ];
    for (const [which, text, expected] of cases) expect(parseBudget(which, text), `${which} ${text}`).toEqual(expected);
  });

  it('reads a stored budget only when it is one', () => {
    const cases: [string | null, ReturnType<typeof readSessionBudget>][] = [
      [null, null],
      ['{"tokens":2000000}', { tokens: 2_000_000 }],
      ['{"usd":7.5}', { usd: 7.5 }],
      ['{"tokens":0}', null],
      ['{"tokens":1.5}', null],
      ['{"usd":"5"}', null],
      ['[5]', null],
      ['not json', null],
    ];
    for (const [stored, expected] of cases) {
      if (stored === null) window.localStorage.removeItem(SESSION_BUDGET_KEY);
      else window.localStorage.setItem(SESSION_BUDGET_KEY, stored);
      expect(readSessionBudget(), String(stored)).toEqual(expected);
    }
  });

  it('is off by default and leaves the start input without a budget', async () => {
    const { backend } = await renderApp();
    expect(budgetBox()).not.toBeChecked();
    expect(amount()).toBeDisabled();
    expect(unit()).toBeDisabled();
    await goAndAgree();
    expect(backend.called('start_zun_supervisor').map((c) => c.args)).toEqual([startInput({})]);
    expect(window.localStorage.getItem(SESSION_BUDGET_KEY)).toBeNull();
  });

  it('sends the budget with the start and remembers it under its own key', async () => {
    const { backend, view } = await renderApp();
    await userEvent.click(budgetBox());
    expect(window.localStorage.getItem(SESSION_BUDGET_KEY)).toBe('{"tokens":2000000}');
    await userEvent.clear(amount());
    await userEvent.type(amount(), '1.5');
    expect(window.localStorage.getItem(SESSION_BUDGET_KEY)).toBe('{"tokens":1500000}');
    await goAndAgree();
    expect(backend.called('start_zun_supervisor').map((c) => c.args)).toEqual([startInput({ budget: { tokens: 1_500_000 } })]);
    view.unmount();

    await renderApp();
    expect(budgetBox()).toBeChecked();
    expect(amount()).toHaveValue('1.5');
    await userEvent.selectOptions(unit(), 'usd');
    await userEvent.clear(amount());
    await userEvent.type(amount(), '12.50');
    expect(window.localStorage.getItem(SESSION_BUDGET_KEY)).toBe('{"usd":12.5}');
    await userEvent.click(budgetBox());
    expect(window.localStorage.getItem(SESSION_BUDGET_KEY)).toBeNull();
  });

  it('refuses an amount that is none before asking anything', async () => {
    const { backend, service } = await renderApp();
    await userEvent.click(budgetBox());
    await userEvent.clear(amount());
    await userEvent.type(amount(), '0');
    expect(amount()).toHaveAttribute('aria-invalid', 'true');
    await goAndAgree();
    expect(goRefusal()).toHaveTextContent(BUDGET_INVALID);
    expect(service.sent('GET', '/v1/github/ready-queue')).toHaveLength(0);
    expect(backend.called('start_zun_supervisor')).toHaveLength(0);
  });

  it('refuses a budget in dollars for Codex, which reports no cost', async () => {
    const { backend } = await renderApp();
    await userEvent.click(screen.getByRole('button', { name: 'Codex' }));
    await userEvent.click(budgetBox());
    await userEvent.selectOptions(unit(), 'usd');
    await goAndAgree();
    expect(goRefusal()).toHaveTextContent(BUDGET_NO_COST);
    expect(backend.called('start_zun_supervisor')).toHaveLength(0);
  });
});
