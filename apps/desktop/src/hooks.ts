// Small hooks and helpers shared by the screen's panels.
import { useCallback, useMemo, useRef, useState } from 'react';

/**
 * Tickets for requests whose answers replace shown state: only the answer to the
 * newest request may be applied. `next()` hands out a ticket; `isLatest(ticket)` says
 * whether no newer one was handed out since; `invalidate()` retires every ticket.
 */
export function useLatest() {
  const counter = useRef(0);
  return useMemo(
    () => ({
      next: () => ++counter.current,
      isLatest: (ticket: number) => ticket === counter.current,
      invalidate: () => {
        counter.current += 1;
      },
    }),
    [],
  );
}

/**
 * Runs `action` one at a time: a call while the last one is still running is ignored.
 * `running` is true in between, for disabling the control that starts it.
 */
export function useSingleFlight(action: () => Promise<void>): { run: () => void; running: boolean } {
  const inFlight = useRef(false);
  const [running, setRunning] = useState(false);
  const run = useCallback(() => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(true);
    void action().finally(() => {
      inFlight.current = false;
      setRunning(false);
    });
  }, [action]);
  return { run, running };
}

/**
 * Runs `action` with `setBusy(true)` until it settles, for disabling the controls that
 * start it; a failure goes to `fail`.
 */
export async function whileBusy(
  setBusy: (busy: boolean) => void,
  fail: (failure: unknown) => void,
  action: () => Promise<void>,
): Promise<void> {
  setBusy(true);
  try {
    await action();
  } catch (failure) {
    fail(failure);
  } finally {
    setBusy(false);
  }
}
