import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { KeptWorktrees } from '../../src/KeptWorktrees';
import { ageText, removeQuestion, type KeptWorktree, type KeptWorktreeList } from '../../src/keptWorktrees';
import { resetShellDouble, shellDouble } from './shell-double';
import { fakeBackend } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

function worktree(fields: Partial<KeptWorktree> & Pick<KeptWorktree, 'path' | 'issue'>): KeptWorktree {
  return {
    sessionFolder: 's-1',
    issueFolder: 'acme-web-issue-1',
    sessionId: null,
    issueId: null,
    repo: null,
    title: null,
    status: null,
    outcomeLine: null,
    branch: 'zun/s-1/acme-web-issue-1',
    checkout: '/src/web',
    running: false,
    lastChangedAt: new Date().toISOString(),
    sizeBytes: 4096,
    sizeText: '4.0 KB',
    changedFiles: 0,
    unpushedCommits: 0,
    holdsWork: false,
    workText: null,
    detailsError: null,
    ...fields,
  };
}

const WORK = worktree({
  path: '/data/worktrees/s-1/acme-web-issue-12',
  issue: 'acme/web#12',
  changedFiles: 3,
  unpushedCommits: 2,
  holdsWork: true,
  workText: '3 changed files and 2 commits that are nowhere else',
});
const IDLE = worktree({ path: '/data/worktrees/s-1/acme-web-issue-1', issue: 'acme/web#1' });
const RUNNING = worktree({ path: '/data/worktrees/s-9/acme-web-issue-9', issue: 'acme/web#9', running: true });

function listing(worktrees: KeptWorktree[], fields: Partial<KeptWorktreeList> = {}): KeptWorktreeList {
  return { worktrees, gone: [], totalBytes: 8192, totalText: '8.0 KB', sizesPending: false, sessionRunning: false, ...fields };
}

describe('kept worktree texts', () => {
  it('asks before removing, saying what would be lost', () => {
    const cases: [Partial<KeptWorktree>, string][] = [
      [{}, 'Remove the worktree of acme/web#12? Its 3 changed files will be discarded. Its 2 commits that are nowhere else stay on its branch.'],
      [{ changedFiles: 1, unpushedCommits: 0, workText: '1 changed file' }, 'Remove the worktree of acme/web#12? Its 1 changed file will be discarded.'],
      [{ changedFiles: 3, unpushedCommits: 1 }, 'Remove the worktree of acme/web#12? Its 3 changed files will be discarded. Its commit that is nowhere else stays on its branch.'],
      [{ changedFiles: 0, unpushedCommits: 2, workText: '2 commits that are nowhere else' }, 'Remove the worktree of acme/web#12? It holds 2 commits that are nowhere else.'],
    ];
    for (const [fields, question] of cases) expect(removeQuestion({ ...WORK, ...fields })).toBe(question);
    expect(removeQuestion(IDLE)).toBe('Remove the worktree of acme/web#1? It holds nothing that exists nowhere else.');
    expect(removeQuestion({ ...IDLE, holdsWork: null })).toBe('Remove the worktree of acme/web#1? What it holds has not been checked yet.');
  });

  it('says how long ago a worktree changed', () => {
    const now = Date.parse('2026-12-15T12:00:00Z');
    const cases: [string, string][] = [
      ['2026-12-15T11:59:40Z', 'just now'],
      ['2026-12-15T11:59:00Z', '1 minute ago'],
      ['2026-12-15T09:00:00Z', '3 hours ago'],
      ['2026-12-13T12:00:00Z', '2 days ago'],
      ['not a time', ''],
    ];
    for (const [iso, text] of cases) expect(ageText(iso, now)).toBe(text);
  });
});

describe('the Kept worktrees section', () => {
  it('reads again while sizes are measured, then shows the total', async () => {
    // Measuring lasts until the test has seen it.
    let measured = false;
    const pendingListing = listing([{ ...WORK, sizeText: null, sizeBytes: null, holdsWork: null, workText: null }], { sizesPending: true });
    const backend = fakeBackend({ list_kept_worktrees: () => (measured ? listing([WORK]) : pendingListing) });
    shellDouble.invoke.mockImplementation(backend.invoke);
    render(<KeptWorktrees checkouts={['/src/web']} changeKey="" />);
    await screen.findByText('1 kept worktree · measuring…');
    expect(screen.getByText(/^Measuring…/)).toBeInTheDocument();
    measured = true;
    await screen.findByText('1 kept worktree · 8.0 KB on disk', undefined, { timeout: 15_000 });
    expect(screen.getByText('Holds work')).toHaveAttribute('title', WORK.workText);
    // The first read measures afresh; the reads while measuring only collect.
    const reads = backend.called('list_kept_worktrees').map((c) => c.args?.refresh);
    expect(reads[0]).toBe(true);
    expect(reads.slice(1).every((refresh) => refresh === false)).toBe(true);
    // Once measured, nothing more is read until asked (the read made as the
    // interval stops may still be under way when the total shows: let it start).
    await new Promise((settle) => setTimeout(settle, 500));
    const count = backend.called('list_kept_worktrees').length;
    await new Promise((settle) => setTimeout(settle, 2500));
    expect(backend.called('list_kept_worktrees')).toHaveLength(count);
    await userEvent.setup().click(screen.getByRole('button', { name: 'Refresh kept worktrees' }));
    await waitFor(() => expect(backend.called('list_kept_worktrees').at(-1)?.args?.refresh).toBe(true));
  }, 30_000);

  it('removes after asking, forcing only what the user was told about, and names what it removed', async () => {
    let worktrees = [WORK, IDLE, RUNNING];
    const backend = fakeBackend({
      list_kept_worktrees: () => listing(worktrees),
      remove_kept_worktree: (args) => {
        worktrees = worktrees.filter((w) => w.path !== args?.path);
        return { message: 'Removed the worktree of acme/web#12, discarding 3 changed files.' };
      },
      remove_kept_worktrees_without_work: () => ({
        removed: [{ path: IDLE.path, issue: 'acme/web#1', message: 'Removed the worktree of acme/web#1.' }],
        left: [{ path: RUNNING.path, issue: 'acme/web#9', reason: 'It belongs to the ZUN session that is running.' }],
      }),
    });
    shellDouble.invoke.mockImplementation(backend.invoke);
    shellDouble.confirmDiscard.mockResolvedValueOnce(false).mockResolvedValue(true);
    shellDouble.confirm.mockResolvedValue(true);
    render(<KeptWorktrees checkouts={[]} changeKey="" />);
    const user = userEvent.setup();
    const row = (await screen.findByText('acme/web#12')).closest('li')!;
    expect(within(screen.getByText('acme/web#9').closest('li')!).getByRole('button', { name: /Remove/ })).toBeDisabled();

    await user.click(within(row).getByRole('button', { name: 'Remove the worktree of acme/web#12' }));
    // Its work would be discarded: asked with Cancel as the default.
    expect(shellDouble.confirmDiscard).toHaveBeenLastCalledWith(removeQuestion(WORK));
    expect(shellDouble.confirm).not.toHaveBeenCalled();
    expect(backend.called('remove_kept_worktree')).toEqual([]);

    await user.click(within(row).getByRole('button', { name: 'Remove the worktree of acme/web#12' }));
    await screen.findByText('Removed the worktree of acme/web#12, discarding 3 changed files.');
    expect(backend.called('remove_kept_worktree').map((c) => c.args)).toEqual([{ path: WORK.path, force: true }]);
    await waitFor(() => expect(screen.queryByText('acme/web#12')).toBeNull());

    await user.click(screen.getByRole('button', { name: 'Remove all that hold nothing' }));
    expect(shellDouble.confirm).toHaveBeenLastCalledWith('Remove 1 kept worktree that holds nothing of its own?');
    await screen.findByText('Removed 1 worktree: acme/web#1.');
  });

  it('shows a refused removal as an error and keeps the row', async () => {
    const backend = fakeBackend({
      list_kept_worktrees: () => listing([IDLE]),
      remove_kept_worktree: () => {
        throw 'The worktree of acme/web#1 was not removed: it holds 1 changed file. Remove it with force to discard them.';
      },
    });
    shellDouble.invoke.mockImplementation(backend.invoke);
    shellDouble.confirm.mockResolvedValue(true);
    render(<KeptWorktrees checkouts={[]} changeKey="" />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Remove the worktree of acme/web#1' }));
    const notice = await screen.findByText(/was not removed: it holds 1 changed file/);
    expect(notice).toHaveClass('kept-notice', 'failed');
    expect(backend.called('remove_kept_worktree').map((c) => c.args)).toEqual([{ path: IDLE.path, force: false }]);
    expect(screen.getByText('acme/web#1')).toBeInTheDocument();
  });

  it('reads an issue the user stopped as "Stopped", not "Failed"', async () => {
    const stopped = worktree({
      path: '/data/worktrees/s-1/acme-web-issue-7',
      issue: 'acme/web#7',
      status: 'failed',
      outcomeLine: 'Stopped by the user from this Mac before Claude Code finished. Its worktree was kept as it was.',
    });
    const failed = worktree({ path: '/data/worktrees/s-1/acme-web-issue-8', issue: 'acme/web#8', status: 'failed', outcomeLine: 'The checks failed.' });
    const backend = fakeBackend({ list_kept_worktrees: () => listing([stopped, failed]) });
    shellDouble.invoke.mockImplementation(backend.invoke);
    render(<KeptWorktrees checkouts={[]} changeKey="" />);
    const stoppedRow = (await screen.findByText('acme/web#7')).closest('li')!;
    expect(within(stoppedRow).getByText('Stopped')).toHaveClass('session-item-status', 'item-stopped');
    expect(within(stoppedRow).queryByText('Failed')).toBeNull();
    expect(within(screen.getByText('acme/web#8').closest('li')!).getByText('Failed')).toHaveClass('item-failed');
  });
});
