// "Wait for zun.velto up to [30] minutes when it is out of reach", beside the agent
// time limit and the session budget: how long one outage of the service may last
// before the session fails. Remembered on this Mac under its own key; the start input
// carries it as serviceWaitMinutes only when it is not the back end's own 30 minutes.
import { useId, useState } from 'react';
import './service-wait.css';

export const SERVICE_WAIT_KEY = 'zun.velto.service-wait';

/** The wait the back end applies when the start input names none. */
export const DEFAULT_SERVICE_WAIT_MINUTES = 30;
/** The longest wait offered, in minutes (one day). */
export const MAX_SERVICE_WAIT_MINUTES = 1440;

export const SERVICE_WAIT_INVALID = `Enter whole minutes from 0 to ${MAX_SERVICE_WAIT_MINUTES} to wait for zun.velto when it is out of reach.`;

/** Whole minutes from 0 to MAX_SERVICE_WAIT_MINUTES written as plain digits, else null. */
export function parseServiceWait(text: string): number | null {
  if (!/^(0|[1-9][0-9]*)$/.test(text)) return null;
  const minutes = Number(text);
  return minutes <= MAX_SERVICE_WAIT_MINUTES ? minutes : null;
}

/** The stored wait in minutes; the default when there is no entry or it is unreadable. */
export function readServiceWait(): number {
  let raw: string | null;
  try {
    raw = window.localStorage.getItem(SERVICE_WAIT_KEY);
  } catch {
    return DEFAULT_SERVICE_WAIT_MINUTES;
  }
  return (raw === null ? null : parseServiceWait(raw)) ?? DEFAULT_SERVICE_WAIT_MINUTES;
}

export function writeServiceWait(minutes: number): void {
  window.localStorage.setItem(SERVICE_WAIT_KEY, String(minutes));
}

export interface ServiceWait {
  amountText: string;
  /** Set while the text is not a wait. */
  invalid: boolean;
  /** What the start input carries: the minutes when they are not the default, else null. */
  minutesToSend: number | null;
  setAmountText(text: string): void;
}

export function useServiceWait(): ServiceWait {
  const [text, setText] = useState(() => String(readServiceWait()));
  const minutes = parseServiceWait(text.trim());
  return {
    amountText: text,
    invalid: minutes === null,
    minutesToSend: minutes !== null && minutes !== DEFAULT_SERVICE_WAIT_MINUTES ? minutes : null,
    setAmountText(next) {
      setText(next);
      // A number being typed keeps the last good wait until it is one again.
      const parsed = parseServiceWait(next.trim());
      if (parsed !== null) writeServiceWait(parsed);
    },
  };
}

export function ServiceWaitSetting({ wait, disabled }: { wait: ServiceWait; disabled: boolean }) {
  const id = useId();
  const described = [`${id}-unit`, `${id}-hint`, ...(wait.invalid ? [`${id}-error`] : [])].join(' ');
  return (
    <div
      className={disabled ? 'time-limit service-wait disabled' : 'time-limit service-wait'}
      role="group"
      aria-label="Wait for zun.velto"
    >
      <label htmlFor={`${id}-minutes`}>Wait for zun.velto up to</label>
      <input
        id={`${id}-minutes`}
        className="time-limit-minutes"
        type="text"
        inputMode="numeric"
        aria-invalid={wait.invalid}
        aria-describedby={described}
        value={wait.amountText}
        disabled={disabled}
        size={4}
        maxLength={4}
        onChange={(event) => wait.setAmountText(event.target.value)}
      />
      <span id={`${id}-unit`}>
        {'minutes '}
        <span className="service-wait-when">when it is out of reach</span>
      </span>
      <span id={`${id}-hint`} className="service-wait-hint">
        0: fail at once
      </span>
      {wait.invalid && (
        <p id={`${id}-error`} className="time-limit-error">
          {`Whole minutes from 0 to ${MAX_SERVICE_WAIT_MINUTES}.`}
        </p>
      )}
    </div>
  );
}
