// A wait of the session, set beside the other limits: "<lead> [amount] <unit> <when>",
// whole numbers from 0 to a maximum, remembered on this computer under its own key,
// sent with the start only when it is not the back end's default.
import { useId, useState } from 'react';
import './service-wait.css';

/** What a wait is called, where it is kept and what the back end takes of it. */
export interface WaitKind {
  /** The group's name for assistive technology. */
  name: string;
  storageKey: string;
  /** The wait the back end applies when the start input names none. */
  defaultAmount: number;
  max: number;
  lead: string;
  /** "minutes", "hours". */
  unit: string;
  when: string;
  /** What 0 means, shown beside the amount. */
  zeroHint: string;
}

/** Whole numbers from 0 to `max` written as digits ("030" reads as 30), else null. */
export function parseWait(text: string, max: number): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const amount = Number(text);
  return amount <= max ? amount : null;
}

/** The stored wait; the default when there is no entry or it is unreadable. */
export function readWait(kind: WaitKind): number {
  let raw: string | null;
  try {
    raw = window.localStorage.getItem(kind.storageKey);
  } catch {
    return kind.defaultAmount;
  }
  return (raw === null ? null : parseWait(raw, kind.max)) ?? kind.defaultAmount;
}

export function writeWait(kind: WaitKind, amount: number): void {
  window.localStorage.setItem(kind.storageKey, String(amount));
}

export interface Wait {
  amountText: string;
  /** Set while the text is not a wait. */
  invalid: boolean;
  /** The wait in force: the amount typed, else the default. */
  amount: number;
  /** What the start input carries: the amount when it is not the default, else null. */
  amountToSend: number | null;
  setAmountText(text: string): void;
}

export function useWait(kind: WaitKind): Wait {
  const [text, setText] = useState(() => String(readWait(kind)));
  const amount = parseWait(text.trim(), kind.max);
  return {
    amountText: text,
    invalid: amount === null,
    amount: amount ?? kind.defaultAmount,
    amountToSend: amount !== null && amount !== kind.defaultAmount ? amount : null,
    setAmountText(next) {
      setText(next);
      // A number being typed keeps the last good wait until it is one again.
      const parsed = parseWait(next.trim(), kind.max);
      if (parsed !== null) writeWait(kind, parsed);
    },
  };
}

export function WaitSetting({ kind, wait, disabled }: { kind: WaitKind; wait: Wait; disabled: boolean }) {
  const id = useId();
  const described = [`${id}-unit`, `${id}-hint`, ...(wait.invalid ? [`${id}-error`] : [])].join(' ');
  return (
    <div className={disabled ? 'time-limit service-wait disabled' : 'time-limit service-wait'} role="group" aria-label={kind.name}>
      <label htmlFor={`${id}-amount`}>{kind.lead}</label>
      <input
        id={`${id}-amount`}
        className="time-limit-minutes"
        type="text"
        inputMode="numeric"
        aria-invalid={wait.invalid}
        aria-describedby={described}
        value={wait.amountText}
        disabled={disabled}
        size={String(kind.max).length}
        maxLength={String(kind.max).length + 1}
        onChange={(event) => wait.setAmountText(event.target.value)}
      />
      <span id={`${id}-unit`}>
        {`${kind.unit} `}
        <span className="service-wait-when">{kind.when}</span>
      </span>
      <span id={`${id}-hint`} className="service-wait-hint">
        {kind.zeroHint}
      </span>
      {wait.invalid && (
        <p id={`${id}-error`} className="time-limit-error">
          {`Whole ${kind.unit} from 0 to ${kind.max}.`}
        </p>
      )}
    </div>
  );
}
