// The "Past sessions" section: the sessions the journal recorded on this Mac, each of
// which opens as a read-only report.
import { useEffect, useRef, useState } from 'react';
import { useAnswerChanges } from './answers';
import {
  countsLine,
  failureStatement,
  formatWhen,
  phaseStatus,
  recordRows,
  stoppedCount,
  useHistoryList,
  useHistoryRecord,
  type HistorySummary,
  type UnreadableJournal,
} from './history';
import { useRemovalCount } from './keptWorktrees';
import { FailureStatement, ReportRows } from './ReportRows';
import { SectionHead } from './SectionHead';
import { usageLine } from './usage';
import { clientLabel, type Client, type Phase, type SupervisorSnapshot } from './types';
import { here } from './platform';

function PhaseChip({ phase, failedCount, stopped }: { phase: Phase; failedCount: number; stopped: number }) {
  const chip = phaseStatus(phase, { failedCount }, stopped);
  return <span className={`session-item-status ${chip.className}`}>{chip.label}</span>;
}

function agentLabel(agent: string): string {
  return clientLabel(agent as Client);
}

function PastReport({
  summary,
  changeKey,
  onBack,
  onReview,
}: {
  summary: HistorySummary;
  changeKey: string;
  onBack: () => void;
  onReview: (url: string) => void;
}) {
  const [live, setLive] = useState(summary.phase === 'running');
  const removals = useRemovalCount();
  const answers = useAnswerChanges();
  const { value: record, error } = useHistoryRecord(summary.sessionId, `${removals}|${answers}|${changeKey}`, live);
  const shown = record ?? summary;
  // A running session is read again every two seconds until its record says it ended.
  if (live !== (shown.phase === 'running')) setLive(shown.phase === 'running');
  const when = formatWhen(summary.startedAt);
  // The opened report takes the focus from the button that opened it.
  const region = useRef<HTMLDivElement>(null);
  useEffect(() => region.current?.focus(), []);

  return (
    <div className="history-report" role="region" aria-label={`Session of ${when}`} ref={region} tabIndex={-1}>
      <button type="button" className="quiet history-back" onClick={onBack}>
        ← All sessions
      </button>
      <div className="history-report-head">
        <p className="history-when">
          {when} · {agentLabel(summary.agent)}
        </p>
        <PhaseChip
          phase={shown.phase}
          failedCount={shown.failedCount}
          stopped={record ? stoppedCount(record.items) : (summary.stoppedCount ?? 0)}
        />
        <p className="history-counts">{[countsLine(shown, stoppedCount(record?.items)), usageLine(shown.usage)].filter(Boolean).join(' · ')}</p>
        {shown.message && <p className="history-message">{shown.message}</p>}
      </div>
      {record && <FailureStatement text={failureStatement({ ...record, stoppedCount: stoppedCount(record.items) })} />}
      {error !== null && <p className="report-error">{error}</p>}
      {record &&
        (record.items.length === 0 ? (
          <p className="empty">No issue was worked in this session.</p>
        ) : (
          <ReportRows
            sessionId={record.sessionId}
            sessionRunning={record.phase === 'running'}
            rows={recordRows(record)}
            onReview={onReview}
          />
        ))}
    </div>
  );
}

// A journal file that is there but cannot be read: said so, with the reason, and
// nothing to open.
function UnreadableRow({ journal }: { journal: UnreadableJournal }) {
  return (
    <li className="history-row history-unreadable">
      <div className="history-text">
        <span className="history-when">Session {journal.sessionId}</span>
        <span className="history-counts">Its journal cannot be read: {journal.reason}</span>
      </div>
    </li>
  );
}

export function PastSessions({ snapshot, onReview }: { snapshot: SupervisorSnapshot; onReview: (url: string) => void }) {
  // The list is read again when a session starts, moves on or ends.
  const changeKey = [snapshot.sessionId, snapshot.phase, countsLine(snapshot), snapshot.items.length].join('|');
  const { value: sessions, error, reload } = useHistoryList(changeKey);
  const [openId, setOpenId] = useState<string | null>(null);
  const opened =
    openId === null
      ? undefined
      : sessions?.find((s): s is HistorySummary => s.unreadable !== true && s.sessionId === openId);
  // Back in the list, the focus returns to the report's own "Open report" button.
  const [returnTo, setReturnTo] = useState<string | null>(null);
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    if (returnTo === null || openId !== null) return;
    const buttons = Array.from(list.current?.querySelectorAll<HTMLButtonElement>('button[data-session]') ?? []);
    buttons.find((button) => button.dataset.session === returnTo)?.focus();
    setReturnTo(null);
  }, [returnTo, openId]);
  const back = () => {
    setReturnTo(openId);
    setOpenId(null);
  };

  let body;
  if (opened) {
    body = <PastReport key={opened.sessionId} summary={opened} changeKey={changeKey} onBack={back} onReview={onReview} />;
  } else if (sessions === null) {
    body = error === null && <p className="empty">Reading the session journal…</p>;
  } else if (sessions.length === 0) {
    body = <p className="empty">{here('No ZUN session is recorded on this Mac yet.')}</p>;
  } else {
    body = (
      <ul className="history-list" ref={list}>
        {sessions.map((s) => {
          if (s.unreadable === true) return <UnreadableRow key={`unreadable:${s.sessionId}`} journal={s} />;
          const when = formatWhen(s.startedAt);
          return (
            <li className="history-row" key={s.sessionId}>
              <div className="history-text">
                <span className="history-when">
                  {when} · {agentLabel(s.agent)}
                </span>
                <span className="history-counts">{[countsLine(s, s.stoppedCount ?? 0), usageLine(s.usage)].filter(Boolean).join(' · ')}</span>
                {(s.undeliveredUpdates ?? 0) > 0 && <span className="history-undelivered">Not yet delivered to zun.velto; sent at the next start.</span>}
                {s.journalIncomplete === true && <span className="history-undelivered">Part of this session could not be written to its journal.</span>}
              </div>
              <PhaseChip phase={s.phase} failedCount={s.failedCount} stopped={s.stoppedCount ?? 0} />
              <button
                type="button"
                className="session-review-link"
                aria-label={`Open report of ${when}`}
                data-session={s.sessionId}
                onClick={() => setOpenId(s.sessionId)}
              >
                Open report →
              </button>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <section className="history-section" aria-labelledby="history-heading">
      <SectionHead
        index="04 / History"
        headingId="history-heading"
        title="Past sessions"
        blurb={here('Every ZUN session recorded on this Mac, newest first.')}
      >
        <button type="button" className="quiet" aria-label="Refresh past sessions" onClick={reload}>
          Refresh
        </button>
      </SectionHead>
      {error !== null && <p className="report-error">{error}</p>}
      {body}
    </section>
  );
}
