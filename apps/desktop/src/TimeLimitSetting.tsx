// "Stop an agent after [ ] minutes", beside the client picker: off by default,
// remembered on this Mac, sent with the session start as agentTimeLimitSeconds.
import { useState } from 'react';
import { type LimitRow, OptionalLimit, type OptionalAmount } from './OptionalLimit';
import { MAX_AGENT_MINUTES, parseAgentMinutes, readAgentTimeLimit, writeAgentTimeLimit } from './storage';

const DEFAULT_MINUTES = 30;

export const TIME_LIMIT_INVALID = `Enter whole minutes from 1 to ${MAX_AGENT_MINUTES} to stop an agent, or turn the time limit off.`;

export interface AgentTimeLimit extends OptionalAmount {
  /** The limit to send, in seconds; null when off. */
  seconds: number | null;
}

export function useAgentTimeLimit(): AgentTimeLimit {
  const [stored] = useState(readAgentTimeLimit);
  const [enabled, setEnabledState] = useState(stored !== null);
  const [amountText, setTextState] = useState(String(stored ?? DEFAULT_MINUTES));
  const minutes = parseAgentMinutes(amountText.trim());

  const setEnabled = (next: boolean) => {
    setEnabledState(next);
    writeAgentTimeLimit(next ? parseAgentMinutes(amountText.trim()) : null);
  };
  const setAmountText = (text: string) => {
    setTextState(text);
    const parsed = parseAgentMinutes(text.trim());
    // A number being typed keeps the last good limit until it is one again.
    if (enabled && parsed !== null) writeAgentTimeLimit(parsed);
  };

  return {
    enabled,
    amountText,
    seconds: enabled && minutes !== null ? minutes * 60 : null,
    invalid: enabled && minutes === null,
    setEnabled,
    setAmountText,
  };
}

const ROW: LimitRow = {
  name: 'Agent time limit',
  label: 'Stop an agent after',
  amountName: 'Minutes',
  inputMode: 'numeric',
  size: 4,
  maxLength: 4,
};

export function TimeLimitSetting({ limit, disabled }: { limit: AgentTimeLimit; disabled: boolean }) {
  const error = `Whole minutes from 1 to ${MAX_AGENT_MINUTES}.`;
  return <OptionalLimit row={ROW} value={limit} error={error} disabled={disabled} unit={<span>minutes</span>} />;
}
