// The worktrees that sessions kept on this Mac: the listing (sizes arrive a moment
// later, found by the back end in the background) and their removal.
import { useCallback, useRef } from 'react';
import { pageSignal } from './pageSignal';
import { usePolled } from './polling';
import { invoke } from './shell';

export interface KeptWorktree {
  path: string;
  sessionFolder: string;
  issueFolder: string;
  /** The issue as people name it ("acme/web#12"), else the issue folder's name. */
  issue: string;
  sessionId: string | null;
  issueId: string | null;
  repo: string | null;
  title: string | null;
  status: string | null;
  outcomeLine: string | null;
  branch: string | null;
  checkout: string | null;
  /** Belongs to the session running now: never removed. */
  running: boolean;
  lastChangedAt: string;
  /** Null until the back end has measured it. */
  sizeBytes: number | null;
  sizeText: string | null;
  changedFiles: number | null;
  unpushedCommits: number | null;
  holdsWork: boolean | null;
  /** "3 changed files and 2 commits that are nowhere else"; null when it holds nothing. */
  workText: string | null;
  detailsError: string | null;
}

export interface GoneRegistration {
  checkout: string;
  path: string;
  branch: string | null;
}

export interface KeptWorktreeList {
  worktrees: KeptWorktree[];
  gone: GoneRegistration[];
  totalBytes: number;
  totalText: string;
  sizesPending: boolean;
  sessionRunning: boolean;
}

export interface Removal {
  path: string;
  issue: string;
  branch: string | null;
  branchDeleted: boolean;
  discardedChangedFiles: number;
  keptCommits: number;
  message: string;
}

export interface BulkRemoval {
  removed: Removal[];
  left: { path: string; issue: string; reason: string }[];
}

const UNREADABLE = 'The list of kept worktrees could not be read.';

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function checkList(value: unknown): KeptWorktreeList {
  if (!isObject(value) || !Array.isArray(value.worktrees) || !Array.isArray(value.gone)) throw UNREADABLE;
  if (!value.worktrees.every((w) => isObject(w) && typeof w.path === 'string' && typeof w.issue === 'string'))
    throw UNREADABLE;
  return value as unknown as KeptWorktreeList;
}

export async function listKeptWorktrees(checkouts: string[], refresh: boolean): Promise<KeptWorktreeList> {
  return checkList(await invoke<unknown>('list_kept_worktrees', { checkouts, refresh }));
}

export async function removeKeptWorktree(path: string, force: boolean): Promise<Removal> {
  return invoke<Removal>('remove_kept_worktree', { path, force });
}

export async function removeKeptWorktreesWithoutWork(): Promise<BulkRemoval> {
  return invoke<BulkRemoval>('remove_kept_worktrees_without_work');
}

const worktreesRemoved = pageSignal('zun-worktrees-removed');

/** Tells every view that shows worktrees that some were removed. */
export const announceRemoval = worktreesRemoved.announce;

/** A number that changes each time worktrees are removed from this window: a change key for views that show them. */
export const useRemovalCount = worktreesRemoved.useCount;

/** The question asked before a worktree is removed. */
export function removeQuestion(worktree: KeptWorktree): string {
  const question = `Remove the worktree of ${worktree.issue}?`;
  const files = worktree.changedFiles ?? 0;
  const commits = worktree.unpushedCommits ?? 0;
  if (files > 0) {
    const discarded = `${question} Its ${files} changed ${files === 1 ? 'file' : 'files'} will be discarded.`;
    if (commits === 0) return discarded;
    return `${discarded} Its ${commits === 1 ? 'commit that is' : `${commits} commits that are`} nowhere else ${commits === 1 ? 'stays' : 'stay'} on its branch.`;
  }
  if (worktree.workText) return `${question} It holds ${worktree.workText}.`;
  if (worktree.holdsWork === null) return `${question} What it holds has not been checked yet.`;
  return `${question} It holds nothing that exists nowhere else.`;
}

/** "just now", "5 minutes ago", "3 hours ago", "2 days ago". */
export function ageText(iso: string, now: number = Date.now()): string {
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return '';
  const minutes = Math.max(0, Math.floor((now - then) / 60_000));
  if (minutes < 1) return 'just now';
  const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'} ago`;
  if (minutes < 60) return unit(minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return unit(hours, 'hour');
  return unit(Math.floor(hours / 24), 'day');
}

/**
 * The kept worktrees; read again when `changeKey` changes or `reload()` is called (both
 * measure afresh), and every two seconds, only collecting, while the back end is still
 * measuring them. `checkouts` are searched for gone registrations.
 */
export function useKeptWorktrees(checkouts: string[], changeKey: string, pending: boolean) {
  const key = `${changeKey}\n${checkouts.join('\n')}`;
  const measure = useRef(true);
  const lastKey = useRef(key);
  if (lastKey.current !== key) {
    lastKey.current = key;
    measure.current = true;
  }
  const polled = usePolled(
    'kept-worktrees',
    () => {
      const refresh = measure.current;
      measure.current = false;
      return listKeptWorktrees(checkouts, refresh);
    },
    { refreshKey: key, live: pending },
  );
  const { reload } = polled;
  const remeasure = useCallback(() => {
    measure.current = true;
    reload();
  }, [reload]);
  return { ...polled, reload: remeasure };
}
