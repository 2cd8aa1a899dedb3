// The page's one way of reading the back end repeatedly: at once, again when asked,
// and on an interval while live. The last answer stays on screen while a newer one is
// read, and an answer older than the one shown is never applied.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from './types';

export const POLL_INTERVAL_MS = 2_000;

/**
 * Sequence numbers for answers that replace shown state. `start()` numbers a request;
 * `accept(n)` says whether its answer may be applied (nothing started later was applied
 * first) and records it as applied; `invalidate()` retires every request started so far.
 */
export function useSequence() {
  const started = useRef(0);
  const applied = useRef(0);
  return useMemo(
    () => ({
      start: () => ++started.current,
      accept: (n: number) => {
        if (n <= applied.current) return false;
        applied.current = n;
        return true;
      },
      invalidate: () => {
        applied.current = ++started.current;
      },
    }),
    [],
  );
}

export interface PollOptions {
  /** Read every `intervalMs` while true; otherwise only at once and when asked. */
  live?: boolean;
  intervalMs?: number;
  /** A change reads again and keeps the shown answer until the new one arrives. */
  refreshKey?: string;
  /** False: the first read waits one interval (the first answer comes from elsewhere). */
  immediate?: boolean;
}

export interface Polled<T> {
  value: T | null;
  error: string | null;
  /** Reads again now, keeping the shown answer until the new one arrives. */
  reload(): void;
  /** Shows an answer obtained elsewhere (an action's result) as the newest one. */
  set(value: T): void;
}

/**
 * Reads `load()` for the thing named `id`: at once (unless not `immediate`), when `refreshKey` changes, when
 * `reload()` is called, and every `intervalMs` while `live`. A new `id` starts from
 * nothing (its answers are about something else); a null `id` reads nothing. A failed
 * read shows its text and keeps the last answer.
 */
export function usePolled<T>(id: string | null, load: () => Promise<T>, options: PollOptions = {}): Polled<T> {
  const { live = false, intervalMs = POLL_INTERVAL_MS, refreshKey = '', immediate = true } = options;
  const [state, setState] = useState<{ id: string | null; value: T | null; error: string | null }>({
    id,
    value: null,
    error: null,
  });
  const [round, setRound] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  const sequence = useSequence();
  const idRef = useRef(id);
  idRef.current = id;
  const readFor = useRef<string | null>(null);

  useEffect(() => {
    if (id === null) return;
    let active = true;
    const read = () => {
      const n = sequence.start();
      loadRef.current().then(
        (value) => {
          if (active && sequence.accept(n)) setState({ id, value, error: null });
        },
        (failure: unknown) => {
          if (!active || !sequence.accept(n)) return;
          const error = errorText(failure);
          setState((last) => (last.id === id ? { ...last, error } : { id, value: null, error }));
        },
      );
    };
    const first = readFor.current !== id;
    readFor.current = id;
    if (immediate || !first) read();
    const timer = live ? setInterval(read, intervalMs) : undefined;
    return () => {
      active = false;
      if (timer !== undefined) clearInterval(timer);
    };
  }, [id, refreshKey, live, intervalMs, immediate, round, sequence]);

  const reload = useCallback(() => setRound((n) => n + 1), []);
  const set = useCallback(
    (value: T) => {
      sequence.accept(sequence.start());
      setState({ id: idRef.current, value, error: null });
    },
    [sequence],
  );
  const current = state.id === id ? state : { value: null, error: null };
  return { value: current.value, error: current.error, reload, set };
}
