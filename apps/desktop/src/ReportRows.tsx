// The rows of a session report: each issue with its status and review link and, from
// the session journal, its outcome, duration, kept worktree and agent log.
import { useRef, useState, type Ref } from 'react';
import { AttemptLines } from './AttemptLines';
import { formatDuration, itemOutcome, rowStatus, type HistoryItem, type ReportRow } from './history';
import { showKeptWorktrees } from './KeptWorktrees';
import { RowAnswer } from './RowAnswer';
import { LogViewer } from './LogViewer';
import { copyPath, showFolder, type Notice } from './pathActions';
import type { SessionItemStatus } from './types';

/** An issue's status chip; "Stopped" for one the user stopped from this Mac. */
export function StatusChip({ status, journal }: { status: SessionItemStatus; journal: HistoryItem | null }) {
  const chip = rowStatus(status, journal);
  return <span className={`session-item-status ${chip.className}`}>{chip.label}</span>;
}
import { checkLine, usageLine } from './usage';
import { TitleText } from './TitleText';
import { PathText } from './PathText';

// A row's action button; its accessible name says which issue it acts on.
function RowAction({
  text,
  issueId,
  expanded,
  buttonRef,
  onClick,
}: {
  text: string;
  issueId: string;
  expanded?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
  onClick: () => void;
}) {
  return (
    <button
      ref={buttonRef}
      type="button"
      className="secondary"
      aria-expanded={expanded}
      aria-label={`${text} of ${issueId}`}
      onClick={onClick}
    >
      {text}
    </button>
  );
}

function Row({
  sessionId,
  sessionRunning,
  row,
  logOpen,
  onToggleLog,
  onReview,
}: {
  sessionId: string | null;
  sessionRunning: boolean;
  row: ReportRow;
  logOpen: boolean;
  onToggleLog: () => void;
  onReview: (url: string) => void;
}) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const logButton = useRef<HTMLButtonElement>(null);
  const { journal } = row;
  const duration = journal ? formatDuration(journal.startedAt, journal.endedAt) : null;
  const keptPath = journal?.worktreeExists && journal.worktreePath ? journal.worktreePath : null;
  // A failed or needs-input issue's worktree that is no longer on disk was removed.
  const removed = Boolean(
    journal?.worktreePath && !journal.worktreeExists && journal.status !== 'done' && journal.status !== 'running',
  );
  const canViewLog = sessionId !== null && !!journal?.logPath;
  const usageText = usageLine(journal?.usage);
  const checkText = checkLine(journal?.check);
  const outcome = itemOutcome(journal);

  const reveal = (path: string) => {
    setNotice(null);
    showFolder(path, setNotice);
  };

  return (
    <li className="session-item">
      <span className="issue-id">{row.issueId}</span>
      <span className="session-item-title">
        <TitleText text={row.title} />
      </span>
      <StatusChip status={row.status} journal={journal} />
      <button type="button" className="session-review-link" onClick={() => onReview(row.pullRequestUrl ?? row.issueUrl)}>
        {row.pullRequestUrl ? 'Review draft PR →' : 'Open issue →'}
      </button>
      {outcome && <p className={`session-item-outcome outcome-${row.status}`}>{outcome}</p>}
      {journal && <RowAnswer sessionId={sessionId} item={journal} />}
      {checkText !== null && <p className="session-item-check">{checkText}</p>}
      {usageText !== null && <p className="session-item-usage">{usageText}</p>}
      {journal && <AttemptLines item={journal} />}
      {(duration !== null || keptPath !== null || removed || canViewLog) && (
        <div className="session-item-details">
          {duration !== null && <span className="session-item-duration">{duration}</span>}
          {keptPath !== null && (
            <button
              type="button"
              className="session-item-path kept-link"
              title={`${keptPath} (in Kept worktrees)`}
              onClick={showKeptWorktrees}
            >
              <PathText className="session-item-path-text" path={keptPath} />
            </button>
          )}
          {removed && <span className="session-item-removed">Worktree removed</span>}
          <span className="session-item-actions">
            {keptPath !== null && (
              <>
                <RowAction text="Copy path" issueId={row.issueId} onClick={() => copyPath(keptPath, setNotice)} />
                <RowAction text="Show folder" issueId={row.issueId} onClick={() => reveal(keptPath)} />
              </>
            )}
            {canViewLog && (
              <RowAction
                buttonRef={logButton}
                text="View log"
                issueId={row.issueId}
                expanded={logOpen}
                onClick={onToggleLog}
              />
            )}
          </span>
        </div>
      )}
      {notice && (
        <p className={notice.failed ? 'session-item-notice failed' : 'session-item-notice'} aria-live="polite">
          {notice.text}
        </p>
      )}
      {logOpen && sessionId !== null && journal && (
        <LogViewer
          sessionId={sessionId}
          issueId={row.issueId}
          running={sessionRunning && journal.status === 'running'}
          incomplete={journal.logIncomplete}
          onClose={() => {
            onToggleLog();
            // Focus goes back where the log was opened from.
            logButton.current?.focus();
          }}
        />
      )}
    </li>
  );
}

/**
 * One row per issue; at most one agent log is open at a time. The log of an issue that
 * still runs in a session that still runs is read again every two seconds.
 */
export function ReportRows({
  sessionId,
  sessionRunning,
  rows,
  onReview,
}: {
  sessionId: string | null;
  sessionRunning: boolean;
  rows: ReportRow[];
  onReview: (url: string) => void;
}) {
  const [openLog, setOpenLog] = useState<string | null>(null);
  return (
    <ul className="session-items">
      {rows.map((row) => (
        <Row
          key={row.issueId}
          sessionId={sessionId}
          sessionRunning={sessionRunning}
          row={row}
          logOpen={openLog === row.issueId}
          onToggleLog={() => setOpenLog((open) => (open === row.issueId ? null : row.issueId))}
          onReview={onReview}
        />
      ))}
    </ul>
  );
}

/** The plain statement of a session that ended with failures. */
export function FailureStatement({ text }: { text: string | null }) {
  if (text === null) return null;
  return <p className="session-failure">{text}</p>;
}
