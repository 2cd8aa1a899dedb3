// A report row's account of an issue whose agent the service held up: the time waited
// for usage limits and after temporary errors, and each run of the agent.
import type { AttemptEntry, HistoryItem, WaitEntry } from './history';
import { formatWaitLength, localClock } from './AgentWaitNotice';

const SETBACK_WORDS: Record<NonNullable<AttemptEntry['setback']>, string> = {
  usage_limit: 'usage limit',
  temporary: 'temporary error',
  signed_out: 'signed out',
};

const WAIT_WORDS: Record<WaitEntry['reason'], string> = {
  usage_limit: 'for the usage limit',
  temporary: 'after temporary errors',
};

function waitedMs(waits: WaitEntry[], reason: WaitEntry['reason']): number | null {
  const mine = waits.filter((wait) => wait.reason === reason);
  if (mine.length === 0) return null;
  return mine.reduce((sum, wait) => {
    const span = Date.parse(wait.until) - Date.parse(wait.from);
    return Number.isNaN(span) ? sum : sum + Math.max(0, span);
  }, 0);
}

/** "Waited 1 h 12 min for the usage limit", one line per reason that had a wait. */
export function waitLines(waits: WaitEntry[]): string[] {
  return (['usage_limit', 'temporary'] as const).flatMap((reason) => {
    const total = waitedMs(waits, reason);
    return total === null ? [] : [`Waited ${formatWaitLength(total)} ${WAIT_WORDS[reason]}`];
  });
}

/** "Attempt 2 · 17:17–17:40 · usage limit: You've hit your 5-hour limit" */
export function attemptLine(attempt: AttemptEntry, index: number): string {
  const span = `${localClock(attempt.startedAt)}\u2013${localClock(attempt.endedAt)}`;
  const setback = attempt.setback
    ? ` \u00b7 ${SETBACK_WORDS[attempt.setback]}${attempt.message ? `: ${attempt.message}` : ''}`
    : '';
  return `Attempt ${index + 1} \u00b7 ${span}${setback}`;
}

export function AttemptLines({ item }: { item: HistoryItem }) {
  const waits = Array.isArray(item.waits) ? item.waits : [];
  const attempts = Array.isArray(item.attempts) ? item.attempts : [];
  if (waits.length === 0 && attempts.length === 0) return null;
  return (
    <div className="session-item-attempts">
      {waitLines(waits).map((line) => (
        <p key={line} className="session-item-waited">
          {line}
        </p>
      ))}
      {attempts.length > 0 && (
        <ol className="session-item-attempt-list" aria-label="Agent runs">
          {attempts.map((attempt, index) => (
            <li key={`${attempt.startedAt}-${index}`}>{attemptLine(attempt, index)}</li>
          ))}
        </ol>
      )}
    </div>
  );
}
