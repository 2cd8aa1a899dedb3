// "Stop the session after [ 2 ] [million tokens | US dollars]", beside the agent time
// limit: off by default, remembered on this Mac under its own key, sent with the
// session start as `budget` ({"tokens": N} or {"usd": X}).
import { useState } from 'react';
import { type LimitRow, OptionalLimit, type OptionalAmount } from './OptionalLimit';
import type { Client } from './types';
import './session-budget.css';

export const SESSION_BUDGET_KEY = 'zun.velto.session-budget';

export type BudgetUnit = 'tokens' | 'usd';
/** What the start input's `budget` holds. */
export type SessionBudget = { tokens: number } | { usd: number };

const DEFAULT_AMOUNT: Record<BudgetUnit, string> = { tokens: '2', usd: '10' };
/** Millions of tokens and dollars both stop at a million. */
const MAX_AMOUNT = 1_000_000;

export const BUDGET_INVALID =
  'Enter the session budget as a number above 0 (millions of tokens, or US dollars with at most two decimals), or turn the budget off.';
export const BUDGET_NO_COST = 'Codex does not report what a run costs: set the session budget in tokens, or turn it off.';

/** A budget from the amount typed in its unit; null when the text is no amount above 0. */
export function parseBudget(unit: BudgetUnit, text: string): SessionBudget | null {
  const pattern = unit === 'usd' ? /^[0-9]+(\.[0-9]{1,2})?$/ : /^[0-9]+(\.[0-9]{1,3})?$/;
  if (!pattern.test(text)) return null;
  const amount = Number(text);
  if (!(amount > 0) || amount > MAX_AMOUNT) return null;
  return unit === 'usd' ? { usd: amount } : { tokens: Math.round(amount * 1_000_000) };
}

/** The stored budget, or null when off (no entry, or anything unreadable). */
export function readSessionBudget(): SessionBudget | null {
  let parsed: unknown;
  try {
    const raw = window.localStorage.getItem(SESSION_BUDGET_KEY);
    if (raw === null) return null;
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
  const { tokens, usd } = parsed as Record<string, unknown>;
  if (typeof tokens === 'number' && Number.isInteger(tokens) && tokens > 0) return { tokens };
  if (typeof usd === 'number' && usd > 0 && Number.isFinite(usd)) return { usd };
  return null;
}

export function writeSessionBudget(budget: SessionBudget | null): void {
  if (budget === null) window.localStorage.removeItem(SESSION_BUDGET_KEY);
  else window.localStorage.setItem(SESSION_BUDGET_KEY, JSON.stringify(budget));
}

function amountText(budget: SessionBudget): string {
  return 'usd' in budget ? String(budget.usd) : String(budget.tokens / 1_000_000);
}

export interface SessionBudgetChoice extends OptionalAmount {
  unit: BudgetUnit;
  /** The budget to send; null when off or not a valid amount. */
  budget: SessionBudget | null;
  setUnit(unit: BudgetUnit): void;
}

export function useSessionBudget(): SessionBudgetChoice {
  const [stored] = useState(readSessionBudget);
  const [enabled, setEnabledState] = useState(stored !== null);
  const [unit, setUnitState] = useState<BudgetUnit>(stored && 'usd' in stored ? 'usd' : 'tokens');
  const [text, setText] = useState(stored ? amountText(stored) : DEFAULT_AMOUNT.tokens);
  const budget = parseBudget(unit, text.trim());

  // A number being typed keeps the last good budget until it is one again.
  const save = (on: boolean, nextUnit: BudgetUnit, nextText: string) => {
    const parsed = parseBudget(nextUnit, nextText.trim());
    if (!on) writeSessionBudget(null);
    else if (parsed !== null) writeSessionBudget(parsed);
  };

  return {
    enabled,
    unit,
    amountText: text,
    budget: enabled ? budget : null,
    invalid: enabled && budget === null,
    setEnabled(next) {
      setEnabledState(next);
      save(next, unit, text);
    },
    setUnit(next) {
      const nextText = text.trim() === DEFAULT_AMOUNT[unit] ? DEFAULT_AMOUNT[next] : text;
      setUnitState(next);
      setText(nextText);
      save(enabled, next, nextText);
    },
    setAmountText(next) {
      setText(next);
      save(enabled, unit, next);
    },
  };
}

/** The text that keeps the session from starting with this budget, or null. */
export function budgetProblem(choice: SessionBudgetChoice, client: Client): string | null {
  if (choice.invalid) return BUDGET_INVALID;
  if (choice.budget && 'usd' in choice.budget && client === 'codex') return BUDGET_NO_COST;
  return null;
}

const ROW: LimitRow = {
  name: 'Session budget',
  className: 'session-budget',
  label: 'Stop the session after',
  amountName: 'Budget',
  inputMode: 'decimal',
  size: 6,
  maxLength: 10,
};

export function SessionBudgetSetting({ choice, disabled }: { choice: SessionBudgetChoice; disabled: boolean }) {
  const error = choice.unit === 'usd' ? 'Dollars above 0, at most two decimals.' : 'Millions of tokens above 0.';
  const unit = (
    <select
      className="session-budget-unit"
      aria-label="Budget unit"
      value={choice.unit}
      disabled={disabled || !choice.enabled}
      onChange={(event) => choice.setUnit(event.target.value === 'usd' ? 'usd' : 'tokens')}
    >
      <option value="tokens">million tokens</option>
      <option value="usd">US dollars</option>
    </select>
  );
  return <OptionalLimit row={ROW} value={choice} error={error} disabled={disabled} unit={unit} />;
}
