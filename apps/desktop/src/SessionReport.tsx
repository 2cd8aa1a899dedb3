// The "ZUN report" of the finished session on screen: its rows with the journal's data.
import { useMemo } from 'react';
import { failureStatement, snapshotRows, stoppedCount, useHistoryRecord } from './history';
import { useRemovalCount } from './keptWorktrees';
import { FailureStatement, ReportRows } from './ReportRows';
import { SectionHead } from './SectionHead';
import type { SupervisorSnapshot } from './types';

export function SessionReport({ snapshot, onReview }: { snapshot: SupervisorSnapshot; onReview: (url: string) => void }) {
  // Polls answer equal snapshots every two seconds; only a changed one reads the journal again.
  // A worktree removed in Kept worktrees shows as removed here too.
  const removals = useRemovalCount();
  const changeKey = `${removals}|${JSON.stringify(snapshot)}`;
  const { value: record, error } = useHistoryRecord(snapshot.sessionId, changeKey, false);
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
