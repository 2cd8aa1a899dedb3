// Following the running session: the live progress and the end of the running agent's
// output, read again as the shell tells of their changes while a session runs, and a
// clock for elapsed times that costs nothing while nobody looks.
import { useEffect, useState } from 'react';
import { inspectProgress, type ZunProgress } from './control';
import { readAgentLog } from './history';
import { usePolled } from './polling';

/** How much of the log's end is read, and how many of its last lines are shown. */
export const LOG_TAIL_BYTES = 16_384;
export const LOG_TAIL_LINES = 20;

/** The end of the current issue's agent output; `text` null when it could not be read. */
export interface OutputTail {
  issueId: string;
  text: string | null;
  /** The text is the end of a longer log: its first line may be cut. */
  cut: boolean;
}

export function lastLines(text: string, count: number): string {
  const lines = text.replace(/\r\n?/g, '\n').replace(/\n+$/, '').split('\n');
  return lines.slice(-count).join('\n');
}

/**
 * The elapsed time from `since` to `now` as "m:ss", or "h:mm:ss" from one hour on; with
 * `seconds` false, in whole minutes: "12 min", or "1 h 5 min" from one hour on. Null
 * when `since` is missing or not a time.
 */
export function formatElapsed(since: string | null, now: number, seconds = true): string | null {
  if (since === null) return null;
  const start = Date.parse(since);
  if (Number.isNaN(start)) return null;
  const total = Math.max(0, Math.floor((now - start) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (!seconds) return hours > 0 ? `${hours} h ${minutes} min` : `${minutes} min`;
  const secondsText = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${secondsText}` : `${minutes}:${secondsText}`;
}

/**
 * How often the running view's clock ticks: every second while the window is shown,
 * has the focus and is `watched` (there was input lately), or for `precise` (a countdown
 * is on screen); every minute while it is shown otherwise; not at all while the document
 * is hidden.
 */
export type ClockPace = 'seconds' | 'minutes' | 'stopped';

export function clockPace(precise: boolean, watched = true): ClockPace {
  if (document.visibilityState === 'hidden') return 'stopped';
  if (precise) return 'seconds';
  return watched && document.hasFocus() ? 'seconds' : 'minutes';
}

/** How long after the last key, pointer or wheel input a focused window counts as watched. */
export const WATCHED_FOR_MS = 60_000;
const INPUTS = ['keydown', 'pointerdown', 'pointermove', 'wheel'] as const;

/** How much later than its minute an elapsed time may be renewed, to share a repaint with another. */
export const MARK_SHARED_WITHIN_MS = 1_000;

/**
 * The moment after `now` at which to renew the elapsed times since `starts`: the first
 * at which one of them reaches a whole minute, or up to MARK_SHARED_WITHIN_MS later when
 * others reach theirs by then, so that times started together repaint once a minute.
 */
export function nextMinuteMark(now: number, starts: number[]): number {
  const marks = (starts.length === 0 ? [now] : starts).map((start) => {
    const into = (((now - start) % 60_000) + 60_000) % 60_000;
    return now + 60_000 - into;
  });
  const first = Math.min(...marks);
  return Math.max(...marks.filter((mark) => mark <= first + MARK_SHARED_WITHIN_MS));
}

/**
 * Whether the window had input (or came into view or focus) in the last WATCHED_FOR_MS.
 * Input costs a time stamp; one timer runs while watched and shown, none otherwise.
 */
function useWatched(): boolean {
  const [watched, setWatched] = useState(true);

  useEffect(() => {
    let lastInput = Date.now();
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const lapse = () => {
      timer = undefined;
      if (document.visibilityState === 'hidden') return;
      const left = lastInput + WATCHED_FOR_MS - Date.now();
      if (left > 0) {
        timer = setTimeout(lapse, left);
        return;
      }
      current = false;
      setWatched(false);
    };
    const input = () => {
      lastInput = Date.now();
      if (!current) {
        current = true;
        setWatched(true);
      }
      if (timer === undefined) lapse();
    };
    const options = { capture: true, passive: true };
    for (const name of INPUTS) window.addEventListener(name, input, options);
    window.addEventListener('focus', input);
    document.addEventListener('visibilitychange', input);
    lapse();
    return () => {
      clearTimeout(timer);
      for (const name of INPUTS) window.removeEventListener(name, input, options);
      window.removeEventListener('focus', input);
      document.removeEventListener('visibilitychange', input);
    };
  }, []);

  return watched;
}

/**
 * The current time for elapsed times since `since` (times as the back end writes them),
 * renewed at the pace of clockPace: each second, or at the moment one of them gains a
 * minute; `seconds` says which, for formatElapsed. Coming back into view or into focus,
 * or input after a quiet minute, renews it at once.
 */
export function useClock(since: (string | null)[], precise = false): { now: number; seconds: boolean } {
  const [now, setNow] = useState(() => Date.now());
  // Renewed at each look (visibility or focus changed), so that the pace is read again.
  const [, setLooks] = useState(0);
  const watched = useWatched();
  const pace = clockPace(precise, watched);
  const starts = since.map((text) => (text === null ? NaN : Date.parse(text))).filter((time) => !Number.isNaN(time));
  const startsKey = starts.join(' ');

  useEffect(() => {
    const look = () => {
      setLooks((n) => n + 1);
      setNow(Date.now());
    };
    document.addEventListener('visibilitychange', look);
    window.addEventListener('focus', look);
    window.addEventListener('blur', look);
    return () => {
      document.removeEventListener('visibilitychange', look);
      window.removeEventListener('focus', look);
      window.removeEventListener('blur', look);
    };
  }, []);

  useEffect(() => {
    if (pace === 'stopped') return;
    setNow(Date.now());
    if (pace === 'seconds') {
      const timer = setInterval(() => setNow(Date.now()), 1_000);
      return () => clearInterval(timer);
    }
    const marks = startsKey === '' ? [] : startsKey.split(' ').map(Number);
    let timer: ReturnType<typeof setTimeout>;
    const wait = () => {
      const at = Date.now();
      timer = setTimeout(() => {
        setNow(Date.now());
        wait();
      }, nextMinuteMark(at, marks) - at);
    };
    wait();
    return () => clearTimeout(timer);
  }, [pace, startsKey]);

  return { now, seconds: pace !== 'minutes' };
}

interface Following {
  progress: ZunProgress;
  output: OutputTail | null;
}

// The progress first, then the end of the current issue's log; a log that cannot be
// read leaves the output empty.
async function readFollowing(): Promise<Following> {
  const progress = await inspectProgress();
  const { sessionId, issueId } = progress;
  if (sessionId === null || issueId === null) return { progress, output: null };
  let text: string | null;
  let cut = false;
  try {
    const log = await readAgentLog(sessionId, issueId, LOG_TAIL_BYTES);
    text = log.text;
    cut = log.truncated === true;
  } catch {
    text = null;
  }
  return { progress, output: { issueId, text, cut } };
}

/**
 * Progress and output of the running session, read at once and then each time the
 * shell tells of a change (every two seconds from a shell that does not tell) for as
 * long as the calling view is shown. A failed progress read keeps the last answer.
 */
export function useSessionProgress(): { progress: ZunProgress | null; output: OutputTail | null; reload: () => void } {
  const { value, reload } = usePolled('progress', readFollowing, { live: true, pushedBy: 'progress' });
  return { progress: value?.progress ?? null, output: value?.output ?? null, reload };
}
