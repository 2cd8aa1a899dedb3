// The limits set beside the client picker: the agent time limit, the session budget
// and the wait for zun.velto. What keeps a session from starting with them, and what
// of them the start input carries.
import { budgetProblem, SessionBudgetSetting, useSessionBudget, type SessionBudgetChoice } from './SessionBudgetSetting';
import { SERVICE_WAIT_INVALID, ServiceWaitSetting, useServiceWait, type ServiceWait } from './ServiceWaitSetting';
import { TIME_LIMIT_INVALID, TimeLimitSetting, useAgentTimeLimit, type AgentTimeLimit } from './TimeLimitSetting';
import type { Client, StartSupervisorInput } from './types';

export interface StartLimits {
  timeLimit: AgentTimeLimit;
  sessionBudget: SessionBudgetChoice;
  serviceWait: ServiceWait;
}

export function useStartLimits(): StartLimits {
  return { timeLimit: useAgentTimeLimit(), sessionBudget: useSessionBudget(), serviceWait: useServiceWait() };
}

/** The text that keeps the session from starting, first limit first; null when none does. */
export function limitsProblem(limits: StartLimits, client: Client): string | null {
  if (limits.timeLimit.invalid) return TIME_LIMIT_INVALID;
  const budgetRefused = budgetProblem(limits.sessionBudget, client);
  if (budgetRefused) return budgetRefused;
  if (limits.serviceWait.invalid) return SERVICE_WAIT_INVALID;
  return null;
}

/** The start input's members for the limits; a limit left as the back end's default adds none. */
export function limitsInput(
  limits: StartLimits,
): Pick<StartSupervisorInput, 'agentTimeLimitSeconds' | 'budget' | 'serviceWaitMinutes'> {
  const seconds = limits.timeLimit.seconds;
  const budget = limits.sessionBudget.budget;
  const serviceWaitMinutes = limits.serviceWait.minutesToSend;
  return {
    ...(seconds !== null ? { agentTimeLimitSeconds: seconds } : {}),
    ...(budget !== null ? { budget } : {}),
    ...(serviceWaitMinutes !== null ? { serviceWaitMinutes } : {}),
  };
}

export function StartLimitSettings({ limits, disabled }: { limits: StartLimits; disabled: boolean }) {
  return (
    <>
      <TimeLimitSetting limit={limits.timeLimit} disabled={disabled} />
      <SessionBudgetSetting choice={limits.sessionBudget} disabled={disabled} />
      <ServiceWaitSetting wait={limits.serviceWait} disabled={disabled} />
    </>
  );
}
