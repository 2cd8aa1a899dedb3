// The limits set beside the client picker: the agent time limit, the session budget,
// the wait for a usage limit and the wait for zun.velto. What keeps a session from starting with them, and what
// of them the start input carries.
import { LIMIT_WAIT_INVALID, LimitWaitSetting, useLimitWait } from './LimitWaitSetting';
import { budgetProblem, SessionBudgetSetting, useSessionBudget, type SessionBudgetChoice } from './SessionBudgetSetting';
import { SERVICE_WAIT_INVALID, ServiceWaitSetting, useServiceWait, type ServiceWait } from './ServiceWaitSetting';
import { TIME_LIMIT_INVALID, TimeLimitSetting, useAgentTimeLimit, type AgentTimeLimit } from './TimeLimitSetting';
import type { Client, StartSupervisorInput } from './types';
import type { Wait } from './WaitSetting';
import { tokenAmount } from './usage';

export interface StartLimits {
  timeLimit: AgentTimeLimit;
  sessionBudget: SessionBudgetChoice;
  limitWait: Wait;
  serviceWait: ServiceWait;
}

export function useStartLimits(): StartLimits {
  return {
    timeLimit: useAgentTimeLimit(),
    sessionBudget: useSessionBudget(),
    limitWait: useLimitWait(),
    serviceWait: useServiceWait(),
  };
}

/** The text that keeps the session from starting, first limit first; null when none does. */
export function limitsProblem(limits: StartLimits, client: Client): string | null {
  if (limits.timeLimit.invalid) return TIME_LIMIT_INVALID;
  const budgetRefused = budgetProblem(limits.sessionBudget, client);
  if (budgetRefused) return budgetRefused;
  if (limits.limitWait.invalid) return LIMIT_WAIT_INVALID;
  if (limits.serviceWait.invalid) return SERVICE_WAIT_INVALID;
  return null;
}

/** The start input's members for the limits; a limit left as the back end's default adds none. */
export function limitsInput(
  limits: StartLimits,
): Pick<StartSupervisorInput, 'agentTimeLimitSeconds' | 'budget' | 'serviceWaitMinutes' | 'limitWaitHours'> {
  const seconds = limits.timeLimit.seconds;
  const budget = limits.sessionBudget.budget;
  const serviceWaitMinutes = limits.serviceWait.minutesToSend;
  const limitWaitHours = limits.limitWait.amountToSend;
  return {
    ...(seconds !== null ? { agentTimeLimitSeconds: seconds } : {}),
    ...(budget !== null ? { budget } : {}),
    ...(serviceWaitMinutes !== null ? { serviceWaitMinutes } : {}),
    ...(limitWaitHours !== null ? { limitWaitHours } : {}),
  };
}

/** "2M tokens", "$10.00": a budget as the running view and the confirmation name it. */
export function budgetText(budget: { tokens: number } | { usd: number }): string {
  return 'tokens' in budget ? `${tokenAmount(budget.tokens)} tokens` : `$${budget.usd.toFixed(2)}`;
}

/** "Budget 2M tokens · 570k used", "Budget $10.00 · $4.12 used"; without the use when it is not known. */
export function budgetLine(
  budget: { tokens: number } | { usd: number },
  spent: { tokens: number | null; usd: number | null } | null | undefined,
): string {
  const head = `Budget ${budgetText(budget)}`;
  const used = 'tokens' in budget ? spent?.tokens : spent?.usd;
  if (used === null || used === undefined) return head;
  return `${head} · ${'tokens' in budget ? tokenAmount(used) : `$${used.toFixed(2)}`} used`;
}

/** The limits in force, one per line, as the question before a start lists them. */
export function limitsSummary(limits: StartLimits): string[] {
  const seconds = limits.timeLimit.seconds;
  const budget = limits.sessionBudget.budget;
  const hours = limits.limitWait.amount;
  const minutes = limits.serviceWait.amount;
  return [
    `Agent time limit: ${seconds !== null ? `${seconds / 60} min` : 'none'}`,
    `Session budget: ${budget !== null ? budgetText(budget) : 'none'}`,
    `Usage-limit wait: ${hours > 0 ? `up to ${hours} h` : 'none, the issue fails at once'}`,
    `Wait for zun.velto: ${minutes > 0 ? `up to ${minutes} min` : 'none, the session fails at once'}`,
  ];
}

export function StartLimitSettings({ limits, disabled }: { limits: StartLimits; disabled: boolean }) {
  return (
    <>
      <TimeLimitSetting limit={limits.timeLimit} disabled={disabled} />
      <SessionBudgetSetting choice={limits.sessionBudget} disabled={disabled} />
      <ServiceWaitSetting wait={limits.serviceWait} disabled={disabled} />
      <LimitWaitSetting wait={limits.limitWait} disabled={disabled} />
    </>
  );
}
