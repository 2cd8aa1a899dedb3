// "Wait for zun.velto up to [30] minutes when it is out of reach", beside the agent
// time limit and the session budget: how long one outage of the service may last
// before the session fails. Kept under its own key; the start input carries it as
// serviceWaitMinutes only when it is not the back end's own 30 minutes.
import { parseWait, readWait, useWait, WaitSetting, writeWait, type Wait, type WaitKind } from './WaitSetting';

export const SERVICE_WAIT_KEY = 'zun.velto.service-wait';

/** The wait the back end applies when the start input names none. */
export const DEFAULT_SERVICE_WAIT_MINUTES = 30;
/** The longest wait offered, in minutes (one day). */
export const MAX_SERVICE_WAIT_MINUTES = 1440;

export const SERVICE_WAIT_INVALID = `Enter whole minutes from 0 to ${MAX_SERVICE_WAIT_MINUTES} to wait for zun.velto when it is out of reach.`;

export const SERVICE_WAIT: WaitKind = {
  name: 'Wait for zun.velto',
  storageKey: SERVICE_WAIT_KEY,
  defaultAmount: DEFAULT_SERVICE_WAIT_MINUTES,
  max: MAX_SERVICE_WAIT_MINUTES,
  lead: 'Wait for zun.velto up to',
  unit: 'minutes',
  when: 'when it is out of reach',
  zeroHint: '0: fail at once',
};

/** Whole minutes from 0 to MAX_SERVICE_WAIT_MINUTES written as digits, else null. */
export function parseServiceWait(text: string): number | null {
  return parseWait(text, MAX_SERVICE_WAIT_MINUTES);
}

/** The stored wait in minutes; the default when there is no entry or it is unreadable. */
export function readServiceWait(): number {
  return readWait(SERVICE_WAIT);
}

export function writeServiceWait(minutes: number): void {
  writeWait(SERVICE_WAIT, minutes);
}

export interface ServiceWait extends Wait {
  /** What the start input carries: the minutes when they are not the default, else null. */
  minutesToSend: number | null;
}

export function useServiceWait(): ServiceWait {
  const wait = useWait(SERVICE_WAIT);
  return { ...wait, minutesToSend: wait.amountToSend };
}

export function ServiceWaitSetting({ wait, disabled }: { wait: ServiceWait; disabled: boolean }) {
  return <WaitSetting kind={SERVICE_WAIT} wait={wait} disabled={disabled} />;
}
