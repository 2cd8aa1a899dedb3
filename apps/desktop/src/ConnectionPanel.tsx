// The "02 / Connection" section of the main screen.
import { AgentReadinessList } from './AgentReadiness';
import type { Connection } from './connection';
import type { Readiness } from './readiness';
import { SectionHead } from './SectionHead';
import { here } from './platform';

export function ConnectionPanel({ connection, readiness }: { connection: Connection; readiness: Readiness }) {
  const { health, busy, setupError, connected, foreignKeyNotice } = connection;
  const blurb = connected ? here('Ready on this Mac.') : 'Install the zun.velto skill and reporting connection—no terminal needed.';
  const status = connected ? 'Ready' : health || setupError !== null ? 'Setup needed' : 'Checking…';

  let body;
  if (setupError !== null) {
    body = (
      <div className="setup-action">
        <p className="error" role="alert">
          {`Could not read the local setup: ${setupError} Fix or move that file aside, then check again.`}
        </p>
        <button type="button" className="secondary" disabled={busy} onClick={() => void connection.refresh()}>
          Check again
        </button>
      </div>
    );
  } else if (health && connected) {
    body = (
      <>
        <div className="setup-details">
          <span>Claude Code skill</span>
          <span>Codex skill</span>
          <span>{health.keySource === 'environment' ? 'Reporting key (ZUN_KEY)' : 'Reporting key'}</span>
        </div>
        <div className="setup-controls" role="group" aria-label="Reporting key settings">
          <button type="button" className="secondary" disabled={busy} onClick={() => void connection.sendAnotherTest()}>
            Send another test
          </button>
          <button type="button" className="secondary" disabled={busy} onClick={() => void connection.replace()}>
            Replace key
          </button>
          <button type="button" className="secondary danger" disabled={busy} onClick={() => void connection.revoke()}>
            Revoke key
          </button>
        </div>
      </>
    );
  } else if (health) {
    body = (
      <div className="setup-action">
        <p>{foreignKeyNotice ?? 'Claude Code and Codex will receive the zun-velto skill automatically.'}</p>
        <button type="button" className="primary" disabled={busy} onClick={() => void connection.enable()}>
          {busy ? 'Connecting…' : foreignKeyNotice ? 'Replace the key and connect' : 'Enable zun.velto'}
        </button>
      </div>
    );
  } else {
    body = <p className="setup-action muted">{here('Checking the installation on this Mac…')}</p>;
  }

  return (
    <section className="setup-section" aria-labelledby="connection-heading">
      <SectionHead index="02 / Connection" headingId="connection-heading" title="Agent connection" blurb={blurb}>
        <span className={connected ? 'setup-status ready' : 'setup-status'}>{status}</span>
      </SectionHead>
      {body}
      <AgentReadinessList readiness={readiness} />
      {health?.envKeyShadowsConfig && (
        <p className="hook-note" role="alert">
          {here(`ZUN_KEY exported in your shell overrides the key installed here, so agents send ${health.keyPrefix ?? ''}… and not the key this Mac stores. Unset that export, or point it at the installed key.`)}
        </p>
      )}
      {health?.artifactsNewerThanBundled && (
        <p className="hook-note">
          {`A newer zun.velto skill and handler (v${health.artifactVersion}) are recorded than this app carries (v${health.bundledArtifactVersion}).` +
            (health.artifactsRestoredFromBundle
              ? ' Every file that was present was kept; anything missing was restored from this app.'
              : ' They were left as they are.')}
        </p>
      )}
      {health?.claudeHooks && health.handler && (
        <p className="hook-note">Claude session reporting is also installed and runs when Node is available to Claude Code.</p>
      )}
    </section>
  );
}
