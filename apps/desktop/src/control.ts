// The back end's commands for following and controlling a running session from this
// Mac, and for checking a coding client before a session needs it.
import { invoke } from './shell';
import type { Client, SupervisorSnapshot } from './types';

/** Whether a coding client can run on this Mac: `check_agent`'s answer. */
export interface AgentReadiness {
  ready: boolean;
  message: string | null;
  program: string | null;
  /** The first lines of a failing help command's standard error. */
  detail: string | null;
  /** False when the client's help command could not run at all (not found by the system, killed, …); true when absent. */
  runnable: boolean;
  /** Why it could not run, as the client's own error says; null when it ran. */
  error: string | null;
}

export type ProgressStep = 'preparing' | 'agent' | 'finalising';
export type StopWhen = 'after-issue' | 'now';

/** The current issue waiting for the agent's service before its agent runs again. */
export interface AgentWait {
  reason: 'usage_limit' | 'temporary';
  /** "Claude Code" or "Codex". */
  agent: string;
  since: string;
  /** When the agent runs again. */
  until: string;
  /** The reset the agent named; null when it named none. */
  resetsAt: string | null;
  message: string;
}

/** The session's requests waiting for zun.velto to answer again. */
export interface ServiceOutage {
  /** When the first request went without an answer. */
  since: string;
  /** When the next request is tried. */
  retryAt: string;
  /** Why the last request failed; null when the back end gave no reason. */
  lastError: string | null;
}

/** The session's use so far: tokens (input and output together) and cost; each null when the agent did not report it. */
export interface SessionSpend {
  tokens: number | null;
  usd: number | null;
}

/** The live view of the running session: `inspect_zun_progress`'s answer. */
export interface ZunProgress {
  sessionId: string | null;
  step: ProgressStep | null;
  issueId: string | null;
  issueTitle: string | null;
  issueStartedAt: string | null;
  sessionStartedAt: string | null;
  agentTimeLimitSeconds: number | null;
  stopRequested: StopWhen | null;
  notice: string | null;
  /** The current agent's recent actions, newest last. */
  actions: string[];
  /** The current issue's usage so far, as one line. */
  usage: string | null;
  /** The check command while checks run. */
  checking: string | null;
  /** The fix-up pass the agent is working on after a failed check (1, 2, …); null on its first run. */
  fixUpPass: number | null;
  /** The session's budget as the session was started with it; null when it has none. */
  budget?: { tokens: number } | { usd: number } | null;
  /** What the session has used so far of the budget's measures; null when not told. */
  spent?: SessionSpend | null;
  /** Set only while the issue waits. */
  wait?: AgentWait | null;
  /** Set only while zun.velto is out of reach. */
  outage?: ServiceOutage | null;
}

type Wire = Record<string, unknown>;

function record(value: unknown): Wire {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Wire) : {};
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[]): T | null {
  return allowed.find((option) => option === value) ?? null;
}

export async function checkAgent(agent: Client): Promise<AgentReadiness> {
  const wire = record(await invoke<unknown>('check_agent', { agent }));
  return {
    ready: wire.ready === true,
    message: textOrNull(wire.message),
    program: textOrNull(wire.program),
    detail: textOrNull(wire.detail),
    runnable: wire.runnable !== false,
    error: textOrNull(wire.error),
  };
}

export async function inspectProgress(): Promise<ZunProgress> {
  const wire = record(await invoke<unknown>('inspect_zun_progress'));
  const limit = wire.agentTimeLimitSeconds;
  return {
    sessionId: textOrNull(wire.sessionId),
    step: oneOf(wire.step, ['preparing', 'agent', 'finalising'] as const),
    issueId: textOrNull(wire.issueId),
    issueTitle: textOrNull(wire.issueTitle),
    issueStartedAt: textOrNull(wire.issueStartedAt),
    sessionStartedAt: textOrNull(wire.sessionStartedAt),
    agentTimeLimitSeconds: typeof limit === 'number' && Number.isInteger(limit) && limit > 0 ? limit : null,
    stopRequested: oneOf(wire.stopRequested, ['after-issue', 'now'] as const),
    notice: textOrNull(wire.notice),
    actions: Array.isArray(wire.actions) ? wire.actions.filter((a): a is string => typeof a === 'string') : [],
    usage: textOrNull(wire.usage),
    checking: textOrNull(wire.checking),
    fixUpPass: typeof wire.fixUpPass === 'number' && Number.isInteger(wire.fixUpPass) && wire.fixUpPass > 0 ? wire.fixUpPass : null,
    budget: readBudget(wire.budget),
    spent: readSpend(wire.spent),
    wait: readWait(wire.wait),
    outage: readOutage(wire.outage),
  };
}

function amount(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

function readBudget(value: unknown): { tokens: number } | { usd: number } | null {
  const wire = record(value);
  const tokens = amount(wire.tokens);
  if (tokens !== null && tokens > 0) return { tokens };
  const usd = amount(wire.usd);
  return usd !== null && usd > 0 ? { usd } : null;
}

function readSpend(value: unknown): SessionSpend | null {
  if (value === null || value === undefined) return null;
  const wire = record(value);
  const spend = { tokens: amount(wire.tokens), usd: amount(wire.usd) };
  return spend.tokens === null && spend.usd === null ? null : spend;
}

function readWait(value: unknown): AgentWait | null {
  if (value === null || value === undefined) return null;
  const wire = record(value);
  const reason = oneOf(wire.reason, ['usage_limit', 'temporary'] as const);
  const since = textOrNull(wire.since);
  const until = textOrNull(wire.until);
  if (reason === null || since === null || until === null) return null;
  return {
    reason,
    agent: textOrNull(wire.agent) ?? 'The agent',
    since,
    until,
    resetsAt: textOrNull(wire.resetsAt),
    message: textOrNull(wire.message) ?? '',
  };
}

function readOutage(value: unknown): ServiceOutage | null {
  if (value === null || value === undefined) return null;
  const wire = record(value);
  const since = textOrNull(wire.since);
  const retryAt = textOrNull(wire.retryAt);
  if (since === null || retryAt === null) return null;
  return { since, retryAt, lastError: textOrNull(wire.lastError) };
}

export async function stopSupervisor(when: StopWhen): Promise<SupervisorSnapshot> {
  return invoke<SupervisorSnapshot>('stop_zun_supervisor', { when });
}
