// "Stop an agent after [ ] minutes", beside the client picker: off by default,
// remembered on this Mac, sent with the session start as agentTimeLimitSeconds.
import { useState } from 'react';
import { OptionalLimit } from './OptionalLimit';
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
  return (
    <OptionalLimit
      name="Agent time limit"
      label="Stop an agent after"
      enabled={limit.enabled}
      onEnabledChange={limit.setEnabled}
      amountName="Minutes"
      amountText={limit.minutesText}
      onAmountChange={limit.setMinutesText}
      inputMode="numeric"
      size={4}
      maxLength={4}
      invalid={limit.invalid}
      error={`Whole minutes from 1 to ${MAX_AGENT_MINUTES}.`}
      disabled={disabled}
      unit={<span>minutes</span>}
    />
  );
}
