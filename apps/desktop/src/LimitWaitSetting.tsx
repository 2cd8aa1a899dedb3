// "Wait for a usage limit up to [12] hours when the agent reaches one", beside the
// other limits: how long, in all, an issue may wait for its agent's usage limit to
// reset. Kept under its own key; the start input carries it as limitWaitHours only
// when it is not the back end's own 12 hours.
import { useWait, WaitSetting, type Wait, type WaitKind } from './WaitSetting';

export const LIMIT_WAIT_KEY = 'zun.velto.limit-wait';
export const DEFAULT_LIMIT_WAIT_HOURS = 12;
export const MAX_LIMIT_WAIT_HOURS = 10000;

export const LIMIT_WAIT_INVALID = `Enter whole hours from 0 to ${MAX_LIMIT_WAIT_HOURS} to wait for a usage limit to reset.`;

export const LIMIT_WAIT: WaitKind = {
  name: 'Wait for a usage limit',
  storageKey: LIMIT_WAIT_KEY,
  defaultAmount: DEFAULT_LIMIT_WAIT_HOURS,
  max: MAX_LIMIT_WAIT_HOURS,
  lead: 'Wait for a usage limit up to',
  unit: 'hours',
  when: 'when the agent reaches one',
  zeroHint: '0: do not wait',
};

export function useLimitWait(): Wait {
  return useWait(LIMIT_WAIT);
}

export function LimitWaitSetting({ wait, disabled }: { wait: Wait; disabled: boolean }) {
  return <WaitSetting kind={LIMIT_WAIT} wait={wait} disabled={disabled} />;
}
