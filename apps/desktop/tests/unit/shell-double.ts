// Stands in for the desktop shell module in screen tests:
//   vi.mock('../../src/shell', () => import('./shell-double'));
import { vi } from 'vitest';

export const invoke = vi.fn();
export const openUrl = vi.fn();
export const pickFolder = vi.fn();
export const getCurrentDeepLinks = vi.fn();
export const onOpenUrl = vi.fn();
export const revealPath = vi.fn();
export const confirm = vi.fn();
export const confirmDiscard = vi.fn();
export const onShellChange = vi.fn();

export const shellDouble = {
  invoke,
  openUrl,
  pickFolder,
  getCurrentDeepLinks,
  onOpenUrl,
  revealPath,
  confirm,
  confirmDiscard,
  onShellChange,
};

type ShellChange = 'supervisor' | 'progress';
const changeListeners = new Map<ShellChange, Set<() => void>>();

/**
 * Makes the double a shell that tells of changes (by default it tells of none, and the
 * page reads on an interval); the function returned tells one change to its listeners.
 */
export function shellTellsChanges(): (kind: ShellChange) => void {
  onShellChange.mockImplementation(async (kind: ShellChange, handler: () => void) => {
    const listeners = changeListeners.get(kind) ?? new Set();
    changeListeners.set(kind, listeners);
    listeners.add(handler);
    return () => listeners.delete(handler);
  });
  return (kind) => {
    for (const listener of [...(changeListeners.get(kind) ?? [])]) listener();
  };
}

/**
 * Default answers: no launch URLs, a subscription that ends quietly, URLs and folders
 * open, questions asked through the web view's dialog, as outside the app, and no
 * changes told.
 */
export function resetShellDouble(): void {
  for (const fn of Object.values(shellDouble)) fn.mockReset();
  getCurrentDeepLinks.mockResolvedValue(null);
  onOpenUrl.mockResolvedValue(() => {});
  openUrl.mockResolvedValue(undefined);
  pickFolder.mockResolvedValue(null);
  revealPath.mockResolvedValue(undefined);
  confirm.mockImplementation(async (text: string) => window.confirm(text));
  confirmDiscard.mockImplementation(async (text: string) => window.confirm(text));
  changeListeners.clear();
  onShellChange.mockResolvedValue(null);
}
