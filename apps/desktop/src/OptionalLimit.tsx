// The row an optional limit of the start form is set in: "[x] <label> [amount] <unit>",
// with the amount marked and explained while it is not valid.
import { useId, type ReactNode } from 'react';

/** The state of a limit: on or off, and the amount as typed. */
export interface OptionalAmount {
  enabled: boolean;
  amountText: string;
  /** Set while the limit is on but the amount is not valid. */
  invalid: boolean;
  setEnabled(enabled: boolean): void;
  setAmountText(text: string): void;
}

/** What a row says and how its amount is typed. */
export interface LimitRow {
  /** The group's name for assistive technology, e.g. "Agent time limit". */
  name: string;
  /** Extra class beside "time-limit". */
  className?: string;
  label: string;
  amountName: string;
  inputMode: 'numeric' | 'decimal';
  size: number;
  maxLength: number;
}

export function OptionalLimit(props: {
  row: LimitRow;
  value: OptionalAmount;
  /** Shown under the row while the amount is not valid. */
  error: string;
  disabled: boolean;
  /** What follows the amount: its unit, or a control that chooses it. */
  unit: ReactNode;
}) {
  const id = useId();
  const { row, value, disabled } = props;
  return (
    <div className={row.className ? `time-limit ${row.className}` : 'time-limit'} role="group" aria-label={row.name}>
      <input
        id={`${id}-on`}
        type="checkbox"
        checked={value.enabled}
        disabled={disabled}
        onChange={(event) => value.setEnabled(event.target.checked)}
      />
      <label htmlFor={`${id}-on`}>{row.label}</label>
      <input
        className="time-limit-minutes"
        type="text"
        inputMode={row.inputMode}
        aria-label={row.amountName}
        aria-invalid={value.invalid}
        aria-describedby={value.invalid ? `${id}-error` : undefined}
        value={value.amountText}
        disabled={disabled || !value.enabled}
        size={row.size}
        maxLength={row.maxLength}
        onChange={(event) => value.setAmountText(event.target.value)}
      />
      {props.unit}
      {value.invalid && (
        <p id={`${id}-error`} className="time-limit-error">
          {props.error}
        </p>
      )}
    </div>
  );
}
