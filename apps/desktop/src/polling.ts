// The page's one way of reading the back end repeatedly: at once, again when asked,
// and while live, each time the shell tells of a change (or, from a shell that does not
// tell, on an interval). The last answer stays on screen while a newer one is read, an
// answer older than the one shown is never applied, and an answer equal to the one
// shown changes nothing.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { onShellChange, type ShellChange } from './shell';
import { errorText } from './types';

export const POLL_INTERVAL_MS = 2_000;
/**
 * While the shell tells of changes, reading on an interval only makes up for one lost
 * (the page was busy reloading, say): seldom, so that an open window costs nothing
 * while nothing changes.
 */
export const FALLBACK_POLL_INTERVAL_MS = 300_000;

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
  /** Read again and again while true (see `pushedBy`); otherwise only at once and when asked. */
  live?: boolean;
  intervalMs?: number;
  /** A change reads again and keeps the shown answer until the new one arrives. */
  refreshKey?: string;
  /** False: the first read waits one interval (the first answer comes from elsewhere). */
  immediate?: boolean;
  /**
   * While live, read again each time the shell tells of this change, and on the slow
   * FALLBACK_POLL_INTERVAL_MS instead of `intervalMs`; a shell that does not tell it is
   * read every `intervalMs`.
   */
  pushedBy?: ShellChange;
}

export interface Polled<T> {
  value: T | null;
  error: string | null;
  /** Reads again now, keeping the shown answer until the new one arrives. */
  reload(): void;
  /** Shows an answer obtained elsewhere (an action's result) as the newest one. */
  set(value: T): void;
}

function sameAnswer(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  try {
    return JSON.stringify(a) === JSON.stringify(b);
  } catch {
    return false;
  }
}

/**
 * Whether the shell tells of `kind` (false until it is known, and without `kind`); `heard`
 * is called at each change it tells.
 */
function useShellChange(kind: ShellChange | undefined, heard: () => void): boolean {
  const [told, setTold] = useState(false);
  const heardRef = useRef(heard);
  heardRef.current = heard;
  useEffect(() => {
    if (!kind) return;
    let active = true;
    let unsubscribe: (() => void) | null = null;
    void onShellChange(kind, () => heardRef.current()).then((stop) => {
      if (!active) {
        stop?.();
        return;
      }
      unsubscribe = stop;
      if (stop) setTold(true);
    });
    return () => {
      active = false;
      unsubscribe?.();
      setTold(false);
    };
  }, [kind]);
  return told;
}

/**
 * Reads `load()` for the thing named `id`: at once (unless not `immediate`), when `refreshKey` changes, when
 * `reload()` is called, and while `live` at each change of `pushedBy` and on an interval. A new `id` starts from
 * nothing (its answers are about something else); a null `id` reads nothing. A failed
 * read shows its text and keeps the last answer.
 */
export function usePolled<T>(id: string | null, load: () => Promise<T>, options: PollOptions = {}): Polled<T> {
  const { live = false, intervalMs = POLL_INTERVAL_MS, refreshKey = '', immediate = true, pushedBy } = options;
  const [state, setState] = useState<{ id: string | null; value: T | null; error: string | null }>({
    id,
    value: null,
    error: null,
  });
  // What was last given to setState, so that an answer is compared with it before any
  // render.
  const shown = useRef(state);
  const show = useCallback((next: typeof state) => {
    shown.current = next;
    setState(next);
  }, []);
  const [round, setRound] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  const sequence = useSequence();
  const idRef = useRef(id);
  idRef.current = id;
  const readFor = useRef<string | null>(null);
  const readNow = useRef<(() => void) | null>(null);
  const told = useShellChange(pushedBy, () => readNow.current?.());
  const every = told ? FALLBACK_POLL_INTERVAL_MS : intervalMs;

  useEffect(() => {
    if (id === null) return;
    let active = true;
    const read = () => {
      const n = sequence.start();
      loadRef.current().then(
        (value) => {
          if (!active || !sequence.accept(n)) return;
          // Compared before setting: an equal answer does not even render the caller again.
          const last = shown.current;
          if (last.id === id && last.error === null && sameAnswer(last.value, value)) return;
          show({ id, value, error: null });
        },
        (failure: unknown) => {
          if (!active || !sequence.accept(n)) return;
          const error = errorText(failure);
          const last = shown.current;
          if (last.id === id && last.error === error) return;
          show(last.id === id ? { ...last, error } : { id, value: null, error });
        },
      );
    };
    const first = readFor.current !== id;
    readFor.current = id;
    if (immediate || !first) read();
    const timer = live ? setInterval(read, every) : undefined;
    readNow.current = live ? read : null;
    return () => {
      active = false;
      readNow.current = null;
      if (timer !== undefined) clearInterval(timer);
    };
  }, [id, refreshKey, live, every, immediate, round, sequence, show]);

  const reload = useCallback(() => setRound((n) => n + 1), []);
  const set = useCallback(
    (value: T) => {
      sequence.accept(sequence.start());
      show({ id: idRef.current, value, error: null });
    },
    [sequence, show],
  );
  const current = state.id === id ? state : { value: null, error: null };
  return { value: current.value, error: current.error, reload, set };
}
