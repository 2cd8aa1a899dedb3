// The "01 / Start an ZUN session" card, and the card under it: the next issue before a
// session, the session's state while and after it runs.
import type { Issue } from './api';
import { countsLine, phaseStatus, stoppedCount, type HistoryRecord } from './history';
import type { Launch } from './launch';
import { StartLimitSettings, type StartLimits } from './StartLimits';
import { clientLabel, type SupervisorSnapshot } from './types';
import { TitleText } from './TitleText';
import './answers.css';

export function LaunchCard({
  launch,
  limits,
  connected,
  running,
  answered = 0,
}: {
  launch: Launch;
  limits: StartLimits;
  connected: boolean;
  running: boolean;
  /** How many answered issues wait in repositories that have a checkout here. */
  answered?: number;
}) {
  const { client, checking } = launch;
  // A client that cannot run keeps Go from starting; a refused press says why, beside the button.
  const blocked = running || checking ? null : launch.blocked;
  const reason = running || checking ? null : (launch.refusal ?? blocked);
  return (
    <section className="launch-card" aria-labelledby="launch-heading">
      <div className="launch-copy">
        <p className="index-line">01 / Start an ZUN session</p>
        <h2 id="launch-heading">
          Choose a client.
          <br />
          Run the ready queue.
        </h2>
        <p className="hint">
          {connected
            ? 'One fresh agent works each ready issue oldest-first. Success creates a draft PR; zun.velto never merges.'
            : 'Connect your coding clients once, then the queue runner is ready.'}
        </p>
        <div className="launch-controls">
          <div className="client-picker" role="group" aria-label="Coding client">
            {(['claude', 'codex'] as const).map((option) => (
              <button
                key={option}
                type="button"
                className={client === option ? 'selected' : undefined}
                aria-pressed={client === option}
                disabled={running || checking}
                onClick={() => launch.chooseClient(option)}
              >
                {clientLabel(option)}
              </button>
            ))}
          </div>
          <StartLimitSettings limits={limits} disabled={running || checking} />
        </div>
      </div>
      <div className="zun-go">
        <button
          type="button"
          className={checking ? 'zun-button checking' : 'zun-button'}
          disabled={checking || !connected || running || blocked !== null}
          aria-describedby={reason !== null ? 'go-refusal' : undefined}
          onClick={() => void launch.goZun()}
        >
          {checking ? 'Checking…' : running ? 'ZUN ON' : 'Go ZUN →'}
        </button>
        {answered > 0 && !running && (
          <button
            type="button"
            className="finish-answered"
            disabled={checking || !connected || blocked !== null}
            aria-describedby={reason !== null ? 'go-refusal' : undefined}
            onClick={() => void launch.finishAnswered()}
          >
            Finish answered issues
          </button>
        )}
        {reason !== null && (
          <p id="go-refusal" className="go-refusal" role="alert">
            {reason}
          </p>
        )}
      </div>
    </section>
  );
}

export function StatusCard({
  snapshot,
  record,
  preview,
}: {
  snapshot: SupervisorSnapshot;
  /** The session's journal record: it tells an issue stopped by the user from a failed one. */
  record: HistoryRecord | null;
  preview: Issue | null;
}) {
  if (snapshot.phase === 'idle') {
    if (!preview) return null;
    return (
      <section className="result-card" aria-label="Next issue">
        <span className="status-dot" aria-hidden="true" />
        <div>
          <p className="issue-id">{preview.issueId}</p>
          <h3>
            <TitleText text={preview.title} />
          </h3>
        </div>
      </section>
    );
  }
  const stopped = stoppedCount(record?.items);
  const tone = phaseStatus(snapshot.phase, snapshot, stopped).className === 'item-done-failed' ? 'done-failed' : snapshot.phase;
  return (
    <section className={`result-card session-${tone}`} aria-label="ZUN session">
      <span className="status-dot" aria-hidden="true" />
      <div>
        <p className="issue-id">{snapshot.currentIssue ?? `ZUN session · ${snapshot.phase}`}</p>
        <h3>
          <TitleText text={snapshot.message ?? 'ZUN session active'} />
        </h3>
        <p className="counts">{countsLine(snapshot, stopped)}</p>
      </div>
    </section>
  );
}
