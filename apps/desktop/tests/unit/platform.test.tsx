import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { KeptWorktrees } from '../../src/KeptWorktrees';
import { here, onMac } from '../../src/platform';
import { resetShellDouble, shellDouble } from './shell-double';
import { fakeBackend, setPlatform } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

describe('the platform word', () => {
  const TEXTS = [
    'No ZUN session is recorded on this Mac yet.',
    'This Mac does not hold the key currently in use (zun_live_ab…).',
  ];

  it('keeps the macOS texts exactly as written on macOS', () => {
    setPlatform('MacIntel');
    expect(onMac()).toBe(true);
    for (const text of TEXTS) expect(here(text)).toBe(text);
  });

  it('says "this computer" elsewhere, at the start of a sentence too', () => {
    for (const platform of ['Linux x86_64', 'Win32']) {
      setPlatform(platform);
      expect(onMac()).toBe(false);
      expect(TEXTS.map(here)).toEqual([
        'No ZUN session is recorded on this computer yet.',
        'This computer does not hold the key currently in use (zun_live_ab…).',
      ]);
    }
  });

  it('words the screens for the platform', async () => {
    resetShellDouble();
    const backend = fakeBackend({
      list_kept_worktrees: () => ({ worktrees: [], gone: [], totalBytes: 0, totalText: '0 B', sizesPending: false, sessionRunning: false }),
    });
    shellDouble.invoke.mockImplementation(backend.invoke);
    setPlatform('Linux x86_64');
    render(<KeptWorktrees checkouts={[]} changeKey="" />);
    expect(await screen.findByText('No worktree is kept on this computer.')).toBeInTheDocument();
  });
});
