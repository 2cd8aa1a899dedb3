// The coding clients' readiness rows of the connection panel.
import { CLIENTS, notReadyText, type Readiness, type ReadinessEntry } from './readiness';
import { clientLabel, type Client } from './types';
import { here } from './platform';

function Row({ agent, entry }: { agent: Client; entry: ReadinessEntry | null }) {
  let chip = 'Checking…';
  let chipClass = 'client-status';
  let body = null;
  if (entry?.state === 'known' && entry.result.ready) {
    chip = 'Ready';
    chipClass = 'client-status ready';
  } else if (entry?.state === 'known') {
    chip = 'Not ready';
    chipClass = 'client-status not-ready';
    body = (
      <>
        <p className="client-message">{notReadyText(agent, entry.result)}</p>
        {entry.result.detail && <pre className="client-detail">{entry.result.detail}</pre>}
      </>
    );
  } else if (entry?.state === 'failed') {
    chip = 'Not checked';
    chipClass = 'client-status not-ready';
    body = <p className="client-message">{entry.error}</p>;
  }
  return (
    <li className="client-row">
      <span className="client-name">{clientLabel(agent)}</span>
      <span className={chipClass}>{chip}</span>
      {entry?.state === 'known' && entry.result.ready && entry.result.program && (
        <span className="client-program" title={entry.result.program}>
          {entry.result.program}
        </span>
      )}
      {body}
    </li>
  );
}

export function AgentReadinessList({ readiness }: { readiness: Readiness }) {
  return (
    <div className="setup-clients" role="group" aria-label={here('Coding clients on this Mac')}>
      <ul>
        {CLIENTS.map((agent) => (
          <Row key={agent} agent={agent} entry={readiness.entries[agent]} />
        ))}
      </ul>
      <button type="button" className="secondary" disabled={readiness.checking} onClick={readiness.checkAll}>
        Check clients again
      </button>
    </div>
  );
}
