// The "ZUN report" of the finished session on screen: its rows with the journal's data.
import { useMemo } from 'react';
import { useAnswerChanges } from './answers';
import { failureStatement, snapshotRows, stoppedCount, useHistoryRecord, type HistoryRecord } from './history';
import { useRemovalCount } from './keptWorktrees';
import { FailureStatement, ReportRows } from './ReportRows';
import { SectionHead } from './SectionHead';
import type { SupervisorSnapshot } from './types';

/**
 * The journal's record of the window's session, read again when the snapshot changes
 * (polls answer equal snapshots every two seconds), a worktree is removed or an
 * answer saved or withdrawn.
 */
export function useSessionRecord(snapshot: SupervisorSnapshot) {
  const removals = useRemovalCount();
  const answers = useAnswerChanges();
  const changeKey = `${removals}|${answers}|${JSON.stringify(snapshot)}`;
  return useHistoryRecord(snapshot.phase === 'idle' ? null : snapshot.sessionId, changeKey, false);
}

export function SessionReport({
  snapshot,
  record,
  error,
  onReview,
}: {
  snapshot: SupervisorSnapshot;
  /** The session's journal record (useSessionRecord); null until read. */
  record: HistoryRecord | null;
  error: string | null;
  onReview: (url: string) => void;
}) {
  const rows = useMemo(() => snapshotRows(snapshot.items, record), [snapshot.items, record]);
  const statement = failureStatement({
    ...snapshot,
    interrupted: record?.interrupted ?? false,
    stoppedCount: stoppedCount(record?.items),
  });
  const reviewable = snapshot.items.some((item) => item.pullRequestUrl !== null);

  return (
    <section className="session-report" aria-labelledby="report-heading">
      <SectionHead
        index="ZUN report"
        headingId="report-heading"
        title={reviewable ? 'Ready for review' : 'Nothing to review'}
        blurb={
          reviewable
            ? 'Open each draft pull request, or the issue when no pull request was created.'
            : 'No draft pull request was created in this session. Open each issue to see where it stands.'
        }
      />
      <FailureStatement text={statement} />
      {error !== null && <p className="report-error">{error}</p>}
      <ReportRows sessionId={snapshot.sessionId} sessionRunning={snapshot.phase === 'running'} rows={rows} onReview={onReview} />
    </section>
  );
}
