// The row an optional limit of the start form is set in: "[x] <label> [amount] <unit>",
// with the amount marked and explained while it is not valid.
import { useId, type ReactNode } from 'react';

export interface OptionalLimitProps {
  /** The group's name for assistive technology, e.g. "Agent time limit". */
  name: string;
  /** Extra class for the row beside "time-limit". */
  className?: string;
  label: string;
  enabled: boolean;
  onEnabledChange(enabled: boolean): void;
  amountName: string;
  amountText: string;
  onAmountChange(text: string): void;
  inputMode: 'numeric' | 'decimal';
  size: number;
  maxLength: number;
  invalid: boolean;
  /** Shown under the row while the amount is not valid. */
  error: string;
  disabled: boolean;
  /** What follows the amount: its unit, or a control that chooses it. */
  unit: ReactNode;
}

export function OptionalLimit(props: OptionalLimitProps) {
  const id = useId();
  const { invalid, disabled, enabled } = props;
  return (
    <div className={props.className ? `time-limit ${props.className}` : 'time-limit'} role="group" aria-label={props.name}>
      <input
        id={`${id}-on`}
        type="checkbox"
        checked={enabled}
        disabled={disabled}
        onChange={(event) => props.onEnabledChange(event.target.checked)}
      />
      <label htmlFor={`${id}-on`}>{props.label}</label>
      <input
        className="time-limit-minutes"
        type="text"
        inputMode={props.inputMode}
        aria-label={props.amountName}
        aria-invalid={invalid}
        aria-describedby={invalid ? `${id}-error` : undefined}
        value={props.amountText}
        disabled={disabled || !enabled}
        size={props.size}
        maxLength={props.maxLength}
        onChange={(event) => props.onAmountChange(event.target.value)}
      />
      {props.unit}
      {invalid && (
        <p id={`${id}-error`} className="time-limit-error">
          {props.error}
        </p>
      )}
    </div>
  );
}
