// The running session at the desk: the current issue, its step and elapsed times,
// the issues finished so far, the end of the agent's output, and the stop controls.
import { useLayoutEffect, useRef, useState } from 'react';
import { AgentWaitNotice } from './AgentWaitNotice';
import { stopSupervisor, type ProgressStep, type StopWhen, type ZunProgress } from './control';
import { LOG_TAIL_LINES, formatElapsed, useClock, useSessionProgress } from './progress';
import { readTranscript } from './transcript';
import { itemOutcome, useHistoryRecord } from './history';
import { LogViewer } from './LogViewer';
import { ServiceOutageNotice } from './ServiceOutageNotice';
import './answers.css';
import { StatusChip } from './ReportRows';
import { budgetLine } from './StartLimits';
import { confirm } from './shell';
import type { SupervisorSnapshot } from './types';
import { here } from './platform';
import { TitleText } from './TitleText';

export const STEP_LABELS: Record<ProgressStep, string> = {
  preparing: 'Preparing',
  agent: 'Agent working',
  finalising: 'Committing and pushing',
};

/**
 * The chip of the current step: a wait of the session first (zun.velto out of reach,
 * the agent's service), then the checks, a fix-up pass, and the step itself; null
 * between issues.
 */
export function stepChip(progress: ZunProgress | null): { label: string; waiting: boolean } | null {
  if (progress === null) return null;
  if (progress.outage) return { label: 'Waiting: zun.velto out of reach', waiting: true };
  if (progress.wait)
    return { label: progress.wait.reason === 'usage_limit' ? 'Waiting: usage limit' : 'Waiting', waiting: true };
  if (progress.checking !== null) return { label: 'Checking', waiting: false };
  if (progress.step === 'agent' && progress.fixUpPass !== null) return { label: `Fix-up pass ${progress.fixUpPass}`, waiting: false };
  return progress.step ? { label: STEP_LABELS[progress.step], waiting: false } : null;
}

/** How many of the agent's recent actions are shown. */
export const ACTION_LINES = 12;

export const STOP_NOW_QUESTION =
  'Stop the ZUN session now? The running agent is ended; if it is still working, its issue is reported as failed, and its worktree is kept on this Mac.';

const STOP_NOTES: Record<StopWhen, string> = {
  'after-issue': 'The session stops after this issue.',
  now: 'Stopping the session now…',
};

/** "issue 2 of 5": the current issue's place in the queue the session started with. */
export function queuePosition(snapshot: SupervisorSnapshot, issueId: string | null, queueSize: number | null): string | null {
  if (issueId === null || queueSize === null) return null;
  const index = snapshot.items.findIndex((item) => item.issueId === issueId);
  // Issues that became ready after the start make the size unknown.
  if (index < 0 || index + 1 > queueSize) return null;
  return `issue ${index + 1} of ${queueSize}`;
}

export function RunningPanel({
  snapshot,
  queueSize = null,
  startBudget = null,
  onSnapshot,
  onFailure,
}: {
  snapshot: SupervisorSnapshot;
  /** The ready queue's size at the start, when this window knows it. */
  queueSize?: number | null;
  /** The budget this window started the session with, when it did. */
  startBudget?: { tokens: number } | { usd: number } | null;
  onSnapshot: (snapshot: SupervisorSnapshot) => void;
  onFailure: (failure: unknown) => void;
}) {
  const { progress, output, reload } = useSessionProgress();
  // Seconds while someone looks (and while a countdown shows), else minutes.
  const { now, seconds } = useClock(
    [progress?.issueStartedAt ?? null, progress?.sessionStartedAt ?? null],
    Boolean(progress?.wait || progress?.outage),
  );
  const [stopping, setStopping] = useState(false);
  // The raw log of the issue it was opened for; closes when the next issue starts.
  const [logOf, setLogOf] = useState<string | null>(null);

  const issueId = progress?.issueId ?? snapshot.currentIssue;
  const runningItem = snapshot.items.find((item) => item.status === 'running' && item.issueId === issueId);
  const title = progress?.issueTitle ?? runningItem?.title ?? null;
  const finished = snapshot.items.filter((item) => item.status !== 'running');
  // The journal tells an issue stopped from this Mac from a failed one; read again as items finish.
  const { value: record } = useHistoryRecord(snapshot.sessionId, finished.map((item) => item.issueId).join(' '), false);
  const journalOf = (issueId: string) => record?.items.find((item) => item.issueId === issueId) ?? null;
  const issueElapsed = formatElapsed(progress?.issueStartedAt ?? null, now, seconds);
  const sessionElapsed = formatElapsed(progress?.sessionStartedAt ?? null, now, seconds);
  const limit = progress?.agentTimeLimitSeconds ?? null;
  const stopRequested = progress?.stopRequested ?? null;
  const position = queuePosition(snapshot, issueId, queueSize);
  const chip = stepChip(progress);
  // The budget as the back end tells it, else as this window started the session with it.
  const budget = progress?.budget ?? startBudget;
  const actions = progress && progress.issueId === issueId ? progress.actions.slice(-ACTION_LINES) : [];
  const transcript =
    output && output.issueId === issueId && output.text ? readTranscript(output.text, output.cut).slice(-LOG_TAIL_LINES) : [];
  const tail = transcript.map((entry) => entry.text).join('\n');

  // The newest output is at the end of the box.
  const tailRef = useRef<HTMLOListElement>(null);
  useLayoutEffect(() => {
    const box = tailRef.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [tail]);

  const stop = async (when: StopWhen) => {
    if (when === 'now' && !(await confirm(here(STOP_NOW_QUESTION)).catch(onFailure))) return;
    setStopping(true);
    try {
      onSnapshot(await stopSupervisor(when));
      reload();
    } catch (failure) {
      onFailure(failure);
    } finally {
      setStopping(false);
    }
  };

  const times = [
    issueElapsed !== null ? `This issue ${issueElapsed}` : null,
    sessionElapsed !== null ? `Session ${sessionElapsed}` : null,
    limit !== null ? `Agents stop after ${Math.round(limit / 60)} min` : null,
    budget ? budgetLine(budget, progress?.spent) : null,
    progress?.usage ? progress.usage : null,
  ].filter((part): part is string => part !== null);

  return (
    <section className="progress-card" aria-label="Session progress">
      <div className="progress-head">
        <p className="index-line">Now</p>
        <div className="progress-current">
          <p className="progress-step">
            {chip && <span className={chip.waiting ? 'step-chip step-waiting' : 'step-chip'}>{chip.label}</span>}
            {issueId && <span className="issue-id">{issueId}</span>}
            {position && <span className="progress-position">{position}</span>}
          </p>
          <h3 className="progress-title">
            <TitleText text={title ?? (issueId ? issueId : 'Waiting for the next issue')} />
          </h3>
          {times.length > 0 && <p className="progress-times">{times.join(' · ')}</p>}
        </div>
      </div>

      {progress?.wait && <AgentWaitNotice wait={progress.wait} now={now} />}

      <div className="progress-controls" role="group" aria-label="Stop the session">
        <button
          type="button"
          className="secondary"
          disabled={stopping || stopRequested !== null}
          onClick={() => void stop('after-issue')}
        >
          Stop after this issue
        </button>
        <button
          type="button"
          className="secondary danger"
          disabled={stopping || stopRequested === 'now'}
          onClick={() => void stop('now')}
        >
          Stop now
        </button>
        {stopRequested && (
          <p className="progress-stop-note" aria-live="polite">
            {STOP_NOTES[stopRequested]}
          </p>
        )}
      </div>

      {/* Under the stop buttons, which it does not move; either of them ends the wait. */}
      {progress?.outage && <ServiceOutageNotice outage={progress.outage} now={now} />}

      <div className="progress-block">
        <p className="progress-label">Finished so far</p>
        {finished.length === 0 ? (
          <p className="progress-empty">No issue finished yet.</p>
        ) : (
          <ul className="progress-items">
            {finished.map((item) => (
              <li className="progress-item" key={item.issueId}>
                <span className="issue-id">{item.issueId}</span>
                <span className="progress-item-title">
                  <TitleText text={item.title} />
                </span>
                <StatusChip status={item.status} journal={journalOf(item.issueId)} />
                {(item.status === 'failed' || item.status === 'needs_input') && itemOutcome(journalOf(item.issueId)) && (
                  <p className={item.status === 'failed' ? 'progress-item-reason' : 'progress-item-reason progress-item-question'}>
                    {itemOutcome(journalOf(item.issueId))}
                  </p>
                )}
              </li>
            ))}
          </ul>
        )}
      </div>

      {progress?.checking && (
        <p className="progress-checking" aria-live="polite">
          Checking: <code>{progress.checking}</code>
        </p>
      )}

      {actions.length > 0 && (
        <div className="progress-block">
          <div className="progress-label-row">
            <p className="progress-label">Agent actions</p>
            {snapshot.sessionId !== null && issueId !== null && (
              <button
                type="button"
                className="quiet"
                aria-expanded={logOf === issueId}
                onClick={() => setLogOf(logOf === issueId ? null : issueId)}
              >
                View raw log
              </button>
            )}
          </div>
          <ol className="progress-actions" aria-label="The agent's recent actions, newest last">
            {actions.map((action, index) => (
              <li key={`${index}:${action}`}>{action}</li>
            ))}
          </ol>
          {logOf !== null && logOf === issueId && snapshot.sessionId !== null && (
            <LogViewer
              sessionId={snapshot.sessionId}
              issueId={issueId}
              running
              incomplete={false}
              onClose={() => setLogOf(null)}
            />
          )}
        </div>
      )}

      <div className="progress-block">
        <p className="progress-label">Agent output</p>
        {transcript.length > 0 ? (
          <ol ref={tailRef} className="output-tail transcript" tabIndex={0} aria-label="The end of the agent's transcript">
            {transcript.map((entry, index) => (
              <li key={index} className={`transcript-${entry.kind}`}>
                {entry.kind === 'error' && <span className="transcript-mark">Error</span>}
                {entry.text}
              </li>
            ))}
          </ol>
        ) : (
          <p className="output-tail empty">No agent output to show yet.</p>
        )}
      </div>

      {progress?.notice && <p className="progress-notice">{progress.notice}</p>}
    </section>
  );
}
