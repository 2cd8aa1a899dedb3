// Following the running session: the live progress and the end of the running agent's
// output, read every two seconds while a session runs, and a clock for elapsed times.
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
 * The elapsed time from `since` to `now` as "m:ss", or "h:mm:ss" from one hour on;
 * null when `since` is missing or not a time.
 */
export function formatElapsed(since: string | null, now: number): string | null {
  if (since === null) return null;
  const start = Date.parse(since);
  if (Number.isNaN(start)) return null;
  const total = Math.max(0, Math.floor((now - start) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${seconds}` : `${minutes}:${seconds}`;
}

/** The current time, renewed every `intervalMs`. */
export function useNow(intervalMs = 1_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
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
 * Progress and output of the running session, read at once and then every two
 * seconds for as long as the calling view is shown. A failed progress read keeps the
 * last answer.
 */
export function useSessionProgress(): { progress: ZunProgress | null; output: OutputTail | null; reload: () => void } {
  const { value, reload } = usePolled('progress', readFollowing, { live: true });
  return { progress: value?.progress ?? null, output: value?.output ?? null, reload };
}
