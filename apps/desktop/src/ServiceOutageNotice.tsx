// The session's requests waiting for zun.velto: since when it is out of reach, when
// they are tried again, and the last error one click away.
import { useId, useState } from 'react';
import { formatWaitLength, localClock } from './AgentWaitNotice';
import type { ServiceOutage } from './control';
import './service-outage.css';

/** "in 40 s", "in 2 min", or "now" once `retryAt` is reached. */
export function retryText(retryAt: string, now: number): string {
  const at = Date.parse(retryAt);
  const seconds = Number.isNaN(at) ? 0 : Math.ceil((at - now) / 1000);
  return seconds <= 0 ? 'now' : `in ${formatWaitLength(seconds * 1000)}`;
}

export function ServiceOutageNotice({ outage, now }: { outage: ServiceOutage; now: number }) {
  const id = useId();
  const [showError, setShowError] = useState(false);
  return (
    <div className="service-outage" role="status" aria-label="Waiting for zun.velto">
      <p className="service-outage-line">
        {`zun.velto is out of reach since ${localClock(outage.since)} `}
        <span className="service-outage-next">
          {'— trying again '}
          {/* Not announced every second. */}
          <span className="service-outage-retry" aria-live="off">
            {retryText(outage.retryAt, now)}
          </span>
        </span>
      </p>
      {outage.lastError !== null && (
        <>
          <button
            type="button"
            className="quiet service-outage-toggle"
            aria-expanded={showError}
            aria-controls={`${id}-error`}
            onClick={() => setShowError(!showError)}
          >
            {showError ? 'Hide the error' : 'Show the error'}
          </button>
          <p id={`${id}-error`} className="service-outage-error" hidden={!showError}>
            {outage.lastError}
          </p>
        </>
      )}
    </div>
  );
}
