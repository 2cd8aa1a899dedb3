// The session journal as the window reads it: records, the requests that load them,
// and the texts derived from them.
import { usePolled } from './polling';
import { invoke } from './shell';
import { itemStatusLabel, type Phase, type SessionItem, type SessionItemStatus } from './types';
import type { ContinuedIn, Continues, ItemAnswer } from './answers';
import type { CheckRecord, RunUsage } from './usage';
import { here } from './platform';

/** What every journal record says of its session. */
interface SessionFacts {
  sessionId: string;
  agent: string;
  startedAt: string;
  endedAt: string | null;
  phase: Phase;
  message: string | null;
  completedCount: number;
  failedCount: number;
  needsInputCount: number;
  /** All items' usage together; absent when no agent reported any. */
  usage?: RunUsage;
  /** A write of the journal failed during the session, so it may lack part of it; absent otherwise. */
  journalIncomplete?: boolean;
}

export interface HistorySummary extends SessionFacts {
  itemCount: number;
  /** How many of its failed issues the user stopped from this Mac; absent when none. */
  stoppedCount?: number;
  /** Final updates kept in the journal because zun.velto could not be reached; absent when none. */
  undeliveredUpdates?: number;
  unreadable?: undefined;
}

/** A journal file that is there but cannot be read: named by its file, with the reason. */
export interface UnreadableJournal {
  sessionId: string;
  unreadable: true;
  reason: string;
}

export type HistoryEntry = HistorySummary | UnreadableJournal;

export interface HistoryItem {
  issueId: string;
  repo: string;
  number: number;
  title: string;
  issueUrl: string;
  status: SessionItemStatus;
  report: string | null;
  outcomeLine: string | null;
  branch: string | null;
  worktreePath: string | null;
  worktreeExists: boolean;
  logPath: string | null;
  logIncomplete: boolean;
  pullRequestUrl: string | null;
  startedAt: string;
  endedAt: string | null;
  usage?: RunUsage;
  check?: CheckRecord;
  /** Present when the agent's service got in the way: every run from the first setback on. */
  attempts?: AttemptEntry[];
  /** Present when the issue waited for the agent's service. */
  waits?: WaitEntry[];
  /** A needs-input issue's question: the text after its marker. */
  question?: string;
  /** The answer that waits for the next session; absent when none does. */
  answer?: ItemAnswer;
  /** The later session that went on with this issue. */
  continuedIn?: ContinuedIn;
  /** The earlier session and question this issue went on from. */
  continues?: Continues;
}

export type SetbackReason = 'usage_limit' | 'temporary' | 'signed_out';

export interface AttemptEntry {
  startedAt: string;
  endedAt: string;
  setback: SetbackReason | null;
  message: string | null;
}

export interface WaitEntry {
  reason: 'usage_limit' | 'temporary';
  from: string;
  until: string;
  stopped: boolean;
}

export interface HistoryRecord extends SessionFacts {
  interrupted: boolean;
  items: HistoryItem[];
}

export interface AgentLog {
  text: string;
  path: string;
  size: number;
  truncated: boolean;
}

const UNREADABLE = 'The session journal sent an answer that could not be read.';

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Answers are checked for the members the screen walks over, so an unexpected answer
// ends in a message instead of a broken screen.
function checkSummaries(value: unknown): HistoryEntry[] {
  if (!Array.isArray(value) || !value.every((s) => isObject(s) && typeof s.sessionId === 'string')) throw UNREADABLE;
  if (!value.every((s) => s.unreadable !== true || typeof s.reason === 'string')) throw UNREADABLE;
  return value as HistoryEntry[];
}

function checkRecord(value: unknown): HistoryRecord {
  if (!isObject(value) || typeof value.sessionId !== 'string' || !Array.isArray(value.items)) throw UNREADABLE;
  if (!value.items.every((item) => isObject(item) && typeof item.issueId === 'string')) throw UNREADABLE;
  return value as unknown as HistoryRecord;
}

function checkLog(value: unknown): AgentLog {
  if (!isObject(value) || typeof value.text !== 'string' || typeof value.path !== 'string') throw UNREADABLE;
  return value as unknown as AgentLog;
}

export async function listHistory(): Promise<HistoryEntry[]> {
  return checkSummaries(await invoke<unknown>('list_zun_history'));
}

export async function readHistory(sessionId: string): Promise<HistoryRecord> {
  return checkRecord(await invoke<unknown>('read_zun_history', { sessionId }));
}

/** The end of one issue's agent log (the back end's default length unless `maxBytes` is given). */
export async function readAgentLog(sessionId: string, issueId: string, maxBytes?: number): Promise<AgentLog> {
  const args = maxBytes === undefined ? { sessionId, issueId } : { sessionId, issueId, maxBytes };
  return checkLog(await invoke<unknown>('read_agent_log', args));
}

/** The journal's sessions; read again (keeping the shown list) whenever `changeKey` changes. */
export function useHistoryList(changeKey: string) {
  return usePolled('list', listHistory, { refreshKey: changeKey });
}

/**
 * One session's record; read again (keeping the shown record) when `changeKey` changes
 * and every two seconds while `live`. A null session id reads nothing.
 */
export function useHistoryRecord(sessionId: string | null, changeKey: string, live: boolean) {
  return usePolled(sessionId, () => readHistory(sessionId ?? ''), { refreshKey: changeKey, live });
}

/**
 * The tail of one issue's agent log; while `live`, read again each time the shell tells
 * that the running session's log changed (every two seconds from a shell that does not tell).
 */
export function useAgentLog(sessionId: string, issueId: string, live: boolean) {
  return usePolled(`${sessionId}\n${issueId}`, () => readAgentLog(sessionId, issueId), { live, pushedBy: 'progress' });
}

/** How the outcome of an issue ended by "Stop now" begins. */
export const STOPPED_BY_USER = 'Stopped by the user from this Mac before ';

/** The same outcome as the back end words it on a computer that is not a Mac. */
const STOPPED_BY_USER_ELSEWHERE = 'Stopped by the user from this computer before ';

/** An issue that failed because the user stopped the session from this Mac. */
export function stoppedByUser(item: { status: string | null; outcomeLine?: string | null } | null): boolean {
  if (item === null || item.status !== 'failed') return false;
  const outcome = item.outcomeLine ?? '';
  return outcome.startsWith(STOPPED_BY_USER) || outcome.startsWith(STOPPED_BY_USER_ELSEWHERE);
}

/** The chip of a kept worktree's issue: "Stopped" for one the user stopped, else its status. */
export function keptStatus(status: string, outcomeLine: string | null): { label: string; className: string } {
  if (stoppedByUser({ status, outcomeLine })) return { label: 'Stopped', className: 'item-stopped' };
  return { label: itemStatusLabel(status), className: `item-${status}` };
}

/**
 * The chip of a session: its phase, and for a done session with failed issues that
 * were not stopped by the user, "Done · 1 failed" in the failure's lighter colour.
 */
export function phaseStatus(
  phase: Phase,
  counts: { failedCount: number },
  stoppedCount = 0,
): { label: string; className: string } {
  const failed = counts.failedCount - Math.min(stoppedCount, counts.failedCount);
  if (phase === 'done' && failed > 0) return { label: `Done · ${failed} failed`, className: 'item-done-failed' };
  return { label: itemStatusLabel(phase), className: `item-${phase}` };
}

/** The chip of a row: its text and the class that colours it ("Stopped" for an issue stopped by the user). */
export function rowStatus(status: SessionItemStatus, journal: HistoryItem | null): { label: string; className: string } {
  if (journal && stoppedByUser({ status, outcomeLine: journal.outcomeLine })) return { label: 'Stopped', className: 'item-stopped' };
  return { label: itemStatusLabel(status), className: `item-${status}` };
}

/** The line under an issue: a needs-input issue's question, else its outcome line; null when there is none. */
export function itemOutcome(item: { status: string; outcomeLine: string | null; question?: string } | null): string | null {
  if (item === null) return null;
  if (item.status === 'needs_input' && item.question) return item.question;
  return item.outcomeLine || null;
}

/** "45 s", "4 min 12 s", "1 h 3 min"; null when either time is missing or unreadable. */
export function formatDuration(startedAt: string | null, endedAt: string | null): string | null {
  if (!startedAt || !endedAt) return null;
  const start = Date.parse(startedAt);
  const end = Date.parse(endedAt);
  if (Number.isNaN(start) || Number.isNaN(end) || end < start) return null;
  const seconds = Math.round((end - start) / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ${seconds % 60} s`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

/** A journal time in the local time zone, "15 Dec 2026, 08:03"; the text as it is when unreadable. */
export function formatWhen(time: string): string {
  const parsed = Date.parse(time);
  if (Number.isNaN(parsed)) return time;
  return new Intl.DateTimeFormat('en-GB', {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(parsed);
}

/** "512 bytes", "12 KB", "1.4 MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} ${bytes === 1 ? 'byte' : 'bytes'}`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function countsLine(
  counts: { completedCount: number; failedCount: number; needsInputCount: number },
  stoppedCount = 0,
): string {
  const stopped = Math.min(stoppedCount, counts.failedCount);
  const failed = `${counts.failedCount - stopped} failed`;
  const parts = [`${counts.completedCount} done`, stopped > 0 ? `${failed} · ${stopped} stopped` : failed, `${counts.needsInputCount} need input`];
  return parts.join(' · ');
}

/** How many of a record's issues the user stopped from this Mac. */
export function stoppedCount(items: readonly HistoryItem[] | undefined): number {
  return items?.filter((item) => stoppedByUser(item)).length ?? 0;
}

/** One row of a session report: the item's texts and links, with the journal's data when known. */
export interface ReportRow {
  issueId: string;
  title: string;
  status: SessionItemStatus;
  issueUrl: string;
  pullRequestUrl: string | null;
  journal: HistoryItem | null;
}

/** Rows of the live report: the snapshot's items, in its order, with the journal's data. */
export function snapshotRows(items: SessionItem[], record: HistoryRecord | null): ReportRow[] {
  const byId = new Map(record?.items.map((item) => [item.issueId, item]) ?? []);
  return items.map((item) => ({ ...item, journal: byId.get(item.issueId) ?? null }));
}

/** Rows of a recorded session, in the order the issues were claimed. */
export function recordRows(record: HistoryRecord): ReportRow[] {
  return record.items.map((item) => ({
    issueId: item.issueId,
    title: item.title,
    status: item.status,
    issueUrl: item.issueUrl,
    pullRequestUrl: item.pullRequestUrl,
    journal: item,
  }));
}

/**
 * The plain statement above a report's rows when a session ended with failures, or
 * null when it did not.
 */
export function failureStatement(session: {
  phase: Phase;
  message: string | null;
  failedCount: number;
  interrupted?: boolean;
  /** Of the failed issues, those the user stopped from this Mac. */
  stoppedCount?: number;
}): string | null {
  const parts: string[] = [];
  if (session.phase === 'failed') {
    const opening = session.interrupted
      ? 'This ZUN session was interrupted and marked as failed'
      : 'This ZUN session ended with a failure';
    parts.push(session.message ? `${opening}: ${session.message}` : `${opening}.`);
  }
  const stopped = Math.min(session.stoppedCount ?? 0, session.failedCount);
  const failed = session.failedCount - stopped;
  if (failed > 0) {
    parts.push(failed === 1 ? '1 issue failed.' : `${failed} issues failed.`);
  }
  if (stopped > 0) {
    parts.push(here(stopped === 1 ? '1 issue was stopped from this Mac.' : `${stopped} issues were stopped from this Mac.`));
  }
  return parts.length > 0 ? parts.join(' ') : null;
}
