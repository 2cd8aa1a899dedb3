// "Stop an agent after [ ] minutes", beside the client picker: off by default,
// remembered on this Mac, sent with the session start as agentTimeLimitSeconds.
import { useId, useState } from 'react';
import { MAX_AGENT_MINUTES, parseAgentMinutes, readAgentTimeLimit, writeAgentTimeLimit } from './storage';

const DEFAULT_MINUTES = 30;

export const TIME_LIMIT_INVALID = `Enter whole minutes from 1 to ${MAX_AGENT_MINUTES} to stop an agent, or turn the time limit off.`;

export interface AgentTimeLimit {
  enabled: boolean;
  minutesText: string;
  /** The limit to send, in seconds; null when off. */
  seconds: number | null;
  /** Set while the limit is on but the minutes are not a whole number in range. */
  invalid: boolean;
  setEnabled(enabled: boolean): void;
  setMinutesText(text: string): void;
}

export function useAgentTimeLimit(): AgentTimeLimit {
  const [stored] = useState(readAgentTimeLimit);
  const [enabled, setEnabledState] = useState(stored !== null);
  const [minutesText, setMinutesState] = useState(String(stored ?? DEFAULT_MINUTES));
  const minutes = parseAgentMinutes(minutesText.trim());

  const setEnabled = (next: boolean) => {
    setEnabledState(next);
    writeAgentTimeLimit(next ? parseAgentMinutes(minutesText.trim()) : null);
  };
  const setMinutesText = (text: string) => {
    setMinutesState(text);
    const parsed = parseAgentMinutes(text.trim());
    // A number being typed keeps the last good limit until it is one again.
    if (enabled && parsed !== null) writeAgentTimeLimit(parsed);
  };

  return {
    enabled,
    minutesText,
    seconds: enabled && minutes !== null ? minutes * 60 : null,
    invalid: enabled && minutes === null,
    setEnabled,
    setMinutesText,
  };
}

export function TimeLimitSetting({ limit, disabled }: { limit: AgentTimeLimit; disabled: boolean }) {
  const id = useId();
  return (
    <div className="time-limit" role="group" aria-label="Agent time limit">
      <input
        id={`${id}-on`}
        type="checkbox"
        checked={limit.enabled}
        disabled={disabled}
        onChange={(event) => limit.setEnabled(event.target.checked)}
      />
      <label htmlFor={`${id}-on`}>Stop an agent after</label>
      <input
        className="time-limit-minutes"
        type="text"
        inputMode="numeric"
        aria-label="Minutes"
        aria-invalid={limit.invalid}
        aria-describedby={limit.invalid ? `${id}-error` : undefined}
        value={limit.minutesText}
        disabled={disabled || !limit.enabled}
        size={4}
        maxLength={4}
        onChange={(event) => limit.setMinutesText(event.target.value)}
      />
      <span>minutes</span>
      {limit.invalid && (
        <p id={`${id}-error`} className="time-limit-error">
          {`Whole minutes from 1 to ${MAX_AGENT_MINUTES}.`}
        </p>
      )}
    </div>
  );
}
