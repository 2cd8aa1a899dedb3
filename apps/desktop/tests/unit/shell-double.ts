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

export const shellDouble = { invoke, openUrl, pickFolder, getCurrentDeepLinks, onOpenUrl, revealPath, confirm, confirmDiscard };

/**
 * Default answers: no launch URLs, a subscription that ends quietly, URLs and folders
 * open, and questions asked through the web view's dialog, as outside the app.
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
}
