// The current issue waiting for the agent's service: why, until when, and how long
// is left before the agent runs again.
import type { AgentWait } from './control';
import './agent-wait.css';

/** "1 h 12 min", "12 min", "45 s": a wait's length for people. */
export function formatWaitLength(milliseconds: number): string {
  const seconds = Math.max(0, Math.round(milliseconds / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.round(seconds / 60);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours} h ${minutes % 60} min` : `${minutes} min`;
}

/** "4:07" or "1:04:07" left until `until`; "0:00" once it is reached. */
export function formatCountdown(until: string, now: number): string {
  const end = Date.parse(until);
  const total = Number.isNaN(end) ? 0 : Math.max(0, Math.ceil((end - now) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${seconds}` : `${minutes}:${seconds}`;
}

/** A time of day on this machine's clock, "16:17". */
export function localClock(at: string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

export const WAIT_TITLES: Record<AgentWait['reason'], (agent: string) => string> = {
  usage_limit: (agent) => `${agent} hit its usage limit`,
  temporary: (agent) => `${agent} met a temporary error of its service`,
};

export function AgentWaitNotice({ wait, now }: { wait: AgentWait; now: number }) {
  return (
    <div className="agent-wait" role="status" aria-label="Waiting for the agent's service">
      <p className="agent-wait-title">{WAIT_TITLES[wait.reason](wait.agent)}</p>
      <p className="agent-wait-message">{wait.message}</p>
      <dl className="agent-wait-times">
        {wait.resetsAt && (
          <div>
            <dt>Limit resets</dt>
            <dd>{localClock(wait.resetsAt)}</dd>
          </div>
        )}
        <div>
          <dt>Runs again at</dt>
          <dd>{localClock(wait.until)}</dd>
        </div>
        <div>
          <dt>Time left</dt>
          <dd className="agent-wait-countdown">{formatCountdown(wait.until, now)}</dd>
        </div>
      </dl>
    </div>
  );
}
