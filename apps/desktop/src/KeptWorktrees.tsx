// The "Kept worktrees" section: every worktree a session left on this Mac, what it
// holds and weighs, and its removal.
import { useCallback, useState } from 'react';
import {
  ageText,
  announceRemoval,
  removeKeptWorktree,
  removeKeptWorktreesWithoutWork,
  removeQuestion,
  useKeptWorktrees,
  type KeptWorktree,
} from './keptWorktrees';
import { SectionHead } from './SectionHead';
import { whileBusy } from './hooks';
import { copyPath, failureNotice, showFolder, type Notice } from './pathActions';
import { confirm, confirmDiscard } from './shell';
import { keptStatus } from './history';
import { here } from './platform';
import { PathText } from './PathText';

export const KEPT_WORKTREES_ID = 'kept-worktrees';

/** Brings the section into view (from a report row's kept worktree). */
export function showKeptWorktrees(): void {
  document.getElementById(KEPT_WORKTREES_ID)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

function Marker({ worktree }: { worktree: KeptWorktree }) {
  if (worktree.running) return <span className="kept-marker running">Running session</span>;
  if (worktree.holdsWork === null) return null;
  if (worktree.holdsWork)
    return (
      <span className="kept-marker holds-work" title={worktree.workText ?? worktree.detailsError ?? undefined}>
        Holds work
      </span>
    );
  return <span className="kept-marker">Nothing of its own</span>;
}

function Row({
  worktree,
  busy,
  onRemove,
  onNotice,
}: {
  worktree: KeptWorktree;
  busy: boolean;
  onRemove: (worktree: KeptWorktree) => void;
  onNotice: (notice: Notice) => void;
}) {
  const age = ageText(worktree.lastChangedAt);
  const chip = worktree.status ? keptStatus(worktree.status, worktree.outcomeLine) : null;
  const held = worktree.workText ?? (worktree.holdsWork && worktree.detailsError ? worktree.detailsError : null);
  return (
    <li className="kept-row" data-path={worktree.path}>
      <div className="kept-text">
        <span className="kept-head">
          <span className="issue-id">{worktree.issue}</span>
          {chip && <span className={`session-item-status ${chip.className}`}>{chip.label}</span>}
          <Marker worktree={worktree} />
        </span>
        {worktree.outcomeLine && <span className="kept-outcome">{worktree.outcomeLine}</span>}
        <span className="kept-meta">
          {worktree.sizeText ?? 'Measuring…'}
          {age && ` · changed ${age}`}
          {held && ` · holds ${held}`}
        </span>
        <PathText className="kept-path" path={worktree.path} />
      </div>
      <span className="kept-actions">
        <button type="button" className="secondary" onClick={() => showFolder(worktree.path, onNotice)}>
          Show folder
        </button>
        <button type="button" className="secondary" onClick={() => copyPath(worktree.path, onNotice)}>
          Copy path
        </button>
        <button
          type="button"
          className="secondary danger"
          disabled={busy || worktree.running}
          aria-label={`Remove the worktree of ${worktree.issue}`}
          onClick={() => onRemove(worktree)}
        >
          Remove
        </button>
      </span>
    </li>
  );
}

export function KeptWorktrees({ checkouts, changeKey }: { checkouts: string[]; changeKey: string }) {
  const [pending, setPending] = useState(false);
  const { value: list, error, reload } = useKeptWorktrees(checkouts, changeKey, pending);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  if (list && list.sizesPending !== pending) setPending(list.sizesPending);

  const run = useCallback(
    async (action: () => Promise<string>) => {
      setNotice(null);
      await whileBusy(
        setBusy,
        (failure) => setNotice(failureNotice(failure)),
        async () => {
          setNotice({ text: await action(), failed: false });
          announceRemoval();
        },
      );
      reload();
    },
    [reload],
  );

  const remove = (worktree: KeptWorktree) => {
    void (async () => {
      // Work of its own (or not yet known to be none) goes with it: Cancel is the default.
      const ask = worktree.holdsWork === false ? confirm : confirmDiscard;
      if (!(await ask(removeQuestion(worktree)))) return;
      await run(async () => (await removeKeptWorktree(worktree.path, worktree.holdsWork === true)).message);
    })();
  };

  const idle = list?.worktrees.filter((w) => !w.running && w.holdsWork === false) ?? [];
  const removeIdle = () => {
    void (async () => {
      const question =
        idle.length === 1
          ? 'Remove 1 kept worktree that holds nothing of its own?'
          : `Remove ${idle.length} kept worktrees that hold nothing of their own?`;
      if (!(await confirm(question))) return;
      await run(async () => {
        const bulk = await removeKeptWorktreesWithoutWork();
        const names = bulk.removed.map((r) => r.issue).join(', ');
        const removed =
          bulk.removed.length === 0
            ? 'No worktree was removed.'
            : `Removed ${bulk.removed.length} ${bulk.removed.length === 1 ? 'worktree' : 'worktrees'}: ${names}.`;
        const left = bulk.left.filter((l) => idle.some((w) => w.path === l.path));
        return left.length === 0 ? removed : `${removed} ${left.map((l) => l.reason).join(' ')}`;
      });
    })();
  };

  let summary = 'Worktrees of issues that did not end in a pull request.';
  if (list && list.worktrees.length > 0) {
    const count = `${list.worktrees.length} kept ${list.worktrees.length === 1 ? 'worktree' : 'worktrees'}`;
    summary = list.sizesPending ? `${count} · measuring…` : `${count} · ${list.totalText} on disk`;
  }

  let body;
  if (list === null) {
    body = error === null && <p className="empty">Looking for kept worktrees…</p>;
  } else if (list.worktrees.length === 0) {
    body = <p className="empty">{here('No worktree is kept on this Mac.')}</p>;
  } else {
    body = (
      <ul className="kept-list">
        {list.worktrees.map((w) => (
          <Row key={w.path} worktree={w} busy={busy} onRemove={remove} onNotice={setNotice} />
        ))}
      </ul>
    );
  }

  return (
    <section className="kept-section" id={KEPT_WORKTREES_ID} aria-labelledby="kept-heading" tabIndex={-1}>
      <SectionHead
        index="05 / Worktrees"
        headingId="kept-heading"
        title="Kept worktrees"
        blurb={summary}
        blurbClassName="kept-summary"
      >
        <button type="button" className="quiet" aria-label="Refresh kept worktrees" onClick={reload}>
          Refresh
        </button>
      </SectionHead>
      {list && list.worktrees.length > 0 && (
        <div className="kept-controls">
          <button type="button" className="secondary" disabled={busy || idle.length === 0} onClick={removeIdle}>
            Remove all that hold nothing
          </button>
        </div>
      )}
      {notice && (
        <p className={notice.failed ? 'kept-notice failed' : 'kept-notice'} role="status" aria-live="polite">
          {notice.text}
        </p>
      )}
      {error !== null && <p className="report-error">{error}</p>}
      {body}
      {list && list.gone.length > 0 && (
        <p className="kept-gone">
          {list.gone.length === 1
            ? '1 registration in your checkouts points at a worktree folder that is gone'
            : `${list.gone.length} registrations in your checkouts point at worktree folders that are gone`}
          ; the next removal prunes {list.gone.length === 1 ? 'it' : 'them'}.
        </p>
      )}
    </section>
  );
}
