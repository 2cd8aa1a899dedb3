// The main view: opening, sign-in and main screens.
import type { Session } from '@supabase/auth-js';
import { useCallback, useEffect, useRef, useState } from 'react';
import logoUrl from '../../../icons/logo.png';
import {
  cancelZunSession,
  createZunSession,
  loadReadyQueue,
  loadWatchedRepos,
  storeGithubToken,
  type Issue,
} from './api';
import { authClient } from './auth';
import { ConnectionPanel } from './ConnectionPanel';
import { KeptWorktrees } from './KeptWorktrees';
import { PastSessions } from './PastSessions';
import { SessionReport } from './SessionReport';
import { useConnection } from './connection';
import { normalizeRemote, sameFullName } from './remote';
import { DEMO_BUILD, PUBLIC_SITE_URL, settings } from './settings';
import { confirm, invoke, openUrl, pickFolder } from './shell';
import { listenForAuthCallbacks, signInWithGitHub, signOut } from './signin';
import {
  readPreferredClient,
  readWorkspaces,
  writePreferredClient,
  writeWorkspaces,
  type Workspaces,
} from './storage';
import {
  clientLabel,
  errorText,
  isFinished,
  type Client,
  type StartSupervisorInput,
  type SupervisorSnapshot,
} from './types';
import { folderFor, spelledAs, withFolder } from './workspaces';
import { checkFor, checksInput, readCheckCommands, withCheck, writeCheckCommands } from './checks';
import { CheckCommandField } from './CheckCommandField';
import { useLatest, useSingleFlight } from './hooks';
import { PathText } from './PathText';
import { notReadyText, useAgentReadiness } from './readiness';
import { RunningPanel } from './RunningPanel';
import { useSupervisor } from './supervisor';
import { limitsInput, limitsProblem, StartLimitSettings, useStartLimits } from './StartLimits';

export const SIGN_OUT_QUESTION =
  'Sign out while the ZUN session runs? The session keeps running and reporting on this Mac.';

type Screen = 'loading' | 'signed-out' | 'ready';

function LegalLinks({ onOpen }: { onOpen: (path: string) => void }) {
  return (
    <nav className="legal" aria-label="Legal">
      <button type="button" className="legal-link" onClick={() => onOpen('/terms')}>
        Terms
      </button>
      <span aria-hidden="true"> · </span>
      <button type="button" className="legal-link" onClick={() => onOpen('/privacy')}>
        Privacy
      </button>
    </nav>
  );
}

function DemoMark() {
  return (
    <span className="demo-mark" title="A demonstration build: it signs in to a local stand-in service, not to your account.">
      Demo
    </span>
  );
}

function StatusCard({ snapshot, preview }: { snapshot: SupervisorSnapshot; preview: Issue | null }) {
  if (snapshot.phase === 'idle') {
    if (!preview) return null;
    return (
      <section className="result-card" aria-label="Next issue">
        <span className="status-dot" aria-hidden="true" />
        <div>
          <p className="issue-id">{preview.issueId}</p>
          <h3>{preview.title}</h3>
        </div>
      </section>
    );
  }
  return (
    <section className={`result-card session-${snapshot.phase}`} aria-label="ZUN session">
      <span className="status-dot" aria-hidden="true" />
      <div>
        <p className="issue-id">{snapshot.currentIssue ?? `ZUN session · ${snapshot.phase}`}</p>
        <h3>{snapshot.message ?? 'ZUN session active'}</h3>
        <p className="counts">
          {`${snapshot.completedCount} done · ${snapshot.failedCount} failed · ${snapshot.needsInputCount} need input`}
        </p>
      </div>
    </section>
  );
}

export function App() {
  const [screen, setScreen] = useState<Screen>('loading');
  const [session, setSession] = useState<Session | null>(null);
  const [repos, setRepos] = useState<string[]>([]);
  const [client, setClient] = useState<Client>(readPreferredClient);
  const [workspaces, setWorkspaces] = useState<Workspaces>(readWorkspaces);
  const [checkCommands, setCheckCommands] = useState(readCheckCommands);
  const [checking, setChecking] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  // Shown under the launch card while the session it announces runs.
  const [startedNote, setStartedNote] = useState<string | null>(null);
  // A refused folder choice, on its repository's row until the next choice there.
  const [folderErrors, setFolderErrors] = useState<Record<string, string>>({});
  const [preview, setPreview] = useState<Issue | null>(null);
  // The ready queue's size when this window started the session: "issue N of M".
  const [queueSize, setQueueSize] = useState<{ sessionId: string; count: number } | null>(null);

  const workspacesRef = useRef(workspaces);
  workspacesRef.current = workspaces;
  const checksRef = useRef(checkCommands);
  checksRef.current = checkCommands;

  const fail = useCallback((failure: unknown) => setMessage(errorText(failure)), []);
  const connection = useConnection(setMessage, fail);
  const { refresh: refreshConnection, reset: resetConnection } = connection;
  const readiness = useAgentReadiness();
  const { checkAll: checkClients } = readiness;
  const limits = useStartLimits();
  const { snapshot, setSnapshot } = useSupervisor(screen === 'ready', fail);

  // Only the newest load of the watched repositories is shown.
  const reposLoad = useLatest();
  const loadRepos = useCallback(async () => {
    const ticket = reposLoad.next();
    const names = await loadWatchedRepos();
    if (reposLoad.isLatest(ticket)) setRepos(names);
    return names;
  }, [reposLoad]);

  // The account the coding clients were last checked for: a token refresh or the auth
  // client's own re-announcement of the same account checks nothing again.
  const checkedFor = useRef<string | null>(null);
  const applySession = useCallback(
    (next: Session | null) => {
      setSession(next);
      setScreen(next ? 'ready' : 'signed-out');
      if (!next) {
        checkedFor.current = null;
        // Nothing of the account that signed out carries over to the next one.
        resetConnection();
        reposLoad.invalidate();
        setRepos([]);
        setPreview(null);
        return;
      }
      storeGithubToken(next).catch(fail);
      loadRepos().catch(fail);
      void refreshConnection();
      if (checkedFor.current !== next.user.id) {
        checkedFor.current = next.user.id;
        checkClients();
      }
    },
    [fail, loadRepos, refreshConnection, resetConnection, reposLoad, checkClients],
  );

  // Stored session, sign-in state changes and deep-link callbacks, for the life of the view.
  useEffect(() => {
    let alive = true;
    const auth = authClient();
    auth
      .getSession()
      .then(({ data, error }) => {
        if (!alive) return;
        applySession(data.session);
        if (error) fail(error);
      })
      .catch((failure: unknown) => {
        if (!alive) return;
        setScreen('signed-out');
        fail(failure);
      });
    const {
      data: { subscription },
    } = auth.onAuthStateChange((event, next) => {
      // The stored session is read above; every later change is handled like it.
      // The work is deferred: the auth client holds its lock while it notifies.
      if (event === 'INITIAL_SESSION') return;
      setTimeout(() => {
        if (alive) applySession(next);
      }, 0);
    });
    let stopLinks: (() => void) | null = null;
    listenForAuthCallbacks((text) => {
      if (alive) setMessage(text);
    })
      .then((stop) => {
        if (alive) stopLinks = stop;
        else stop();
      })
      .catch((failure: unknown) => {
        if (alive) fail(failure);
      });
    return () => {
      alive = false;
      subscription.unsubscribe();
      stopLinks?.();
    };
    // Set up once, when the view is first shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const openExternal = useCallback(
    (url: string) => {
      openUrl(url).catch(fail);
    },
    [fail],
  );
  const openLegal = useCallback((path: string) => openExternal(`${PUBLIC_SITE_URL}${path}`), [openExternal]);

  const chooseClient = (next: Client) => {
    setClient(next);
    writePreferredClient(next);
  };

  const saveWorkspaces = (next: Workspaces) => {
    workspacesRef.current = next;
    setWorkspaces(next);
    writeWorkspaces(next);
  };

  const setFolderError = (fullName: string, text: string | null) =>
    setFolderErrors((all) => {
      const { [fullName]: _dropped, ...rest } = all;
      return text === null ? rest : { ...rest, [fullName]: text };
    });

  const chooseFolder = async (fullName: string) => {
    let folder: string | null = null;
    try {
      folder = await pickFolder(`Choose the local checkout for ${fullName}`, folderFor(workspacesRef.current, fullName));
      if (!folder) return;
      setFolderError(fullName, null);
      const remoteName = normalizeRemote(await invoke<string>('repo_remote', { path: folder }));
      if (!remoteName || !sameFullName(remoteName, fullName)) {
        throw new Error(`That folder belongs to ${remoteName ?? 'an unsupported remote'}, not ${fullName}.`);
      }
      saveWorkspaces(withFolder(workspacesRef.current, fullName, folder));
    } catch (failure) {
      if (folder === null) fail(failure);
      else setFolderError(fullName, `${folder}: ${errorText(failure)}`);
    }
  };

  const goZun = async () => {
    setChecking(true);
    setMessage(null);
    setStartedNote(null);
    setPreview(null);
    try {
      const limitsRefused = limitsProblem(limits, client);
      if (limitsRefused) {
        setMessage(limitsRefused);
        return;
      }
      const limitMembers = limitsInput(limits);
      // The chosen client must be able to run before anything is asked of the service.
      const ready = await readiness.check(client);
      if (!ready.ready) {
        setMessage(notReadyText(client, ready));
        return;
      }

      const watched = await loadRepos();
      if (watched.length === 0) {
        setMessage('Choose at least one watched repository in the mobile app first.');
        return;
      }
      const queue = await loadReadyQueue();
      if (queue.count === 0 || !queue.oldest) {
        setMessage('Nothing is ready for an agent.');
        return;
      }
      setPreview(queue.oldest);

      const saved = workspacesRef.current;
      const missing = queue.repos.filter((name) => folderFor(saved, name) === undefined);
      if (missing.length > 0) {
        setMessage(`Choose local checkout folders for ${missing.join(', ')} before going ZUN.`);
        return;
      }
      for (const name of queue.repos) {
        const remoteName = normalizeRemote(await invoke<string>('repo_remote', { path: folderFor(saved, name) }));
        if (!remoteName || !sameFullName(remoteName, name)) {
          throw new Error(`The saved checkout for ${name} no longer matches. Choose it again.`);
        }
      }
      // The back end finds each claimed repository's folder by its exact name.
      const respelled = spelledAs(workspacesRef.current, queue.repos);
      if (respelled !== workspacesRef.current) saveWorkspaces(respelled);

      const label = clientLabel(client);
      const noun = queue.count === 1 ? 'issue' : 'issues';
      const confirmed = await confirm(
        `Start ${queue.count} ready ${noun} with ${label}? zun.velto will work oldest-first, one at a time, until the queue is empty.`,
      );
      if (!confirmed) return;

      const key = await invoke<string | null>('read_agent_key');
      if (!key) throw new Error('No reporting key is installed on this Mac.');

      const checks = checksInput(checksRef.current, queue.repos);
      const zunSession = await createZunSession(client);
      const input: StartSupervisorInput = {
        sessionId: zunSession.id,
        agent: client,
        apiUrl: settings.apiUrl,
        apiKey: key,
        workspaces: workspacesRef.current,
        ...limitMembers,
        ...(checks !== null ? { checks } : {}),
      };
      let started: SupervisorSnapshot;
      try {
        started = await invoke<SupervisorSnapshot>('start_zun_supervisor', { input });
      } catch (failure) {
        await cancelZunSession(zunSession.id).catch(() => {
          // The refusal is what the user needs to see.
        });
        throw failure;
      }
      setSnapshot(started);
      setQueueSize({ sessionId: zunSession.id, count: queue.count });
      setStartedNote(`${label} started. You can close this window and follow along on your phone.`);
    } catch (failure) {
      fail(failure);
    } finally {
      setChecking(false);
    }
  };

  const signOutNow = async () => {
    // The session goes on without the window; say so before the account leaves it.
    if (snapshot.phase === 'running' && !(await confirm(SIGN_OUT_QUESTION).catch(fail))) return;
    setMessage(null);
    signOut().catch(fail);
  };

  // One sign-in at a time: a second flow would replace the first one's PKCE verifier.
  const signIn = useSingleFlight(useCallback(() => signInWithGitHub().catch(fail), [fail]));

  if (screen === 'loading') {
    return (
      <main className="center">
        <p className="muted">Opening zun.velto…</p>
      </main>
    );
  }

  if (screen === 'signed-out') {
    return (
      <main className="center">
        <section className="signin">
          <img className="logo" src={logoUrl} alt="" />
          <div className="signin-text">
            <h1>zun.velto{DEMO_BUILD && <DemoMark />}</h1>
            <p className="signin-line">Pick the next issue before you step away.</p>
            <button type="button" className="primary" disabled={signIn.running} onClick={signIn.run}>
              Sign in with GitHub
            </button>
            <LegalLinks onOpen={openLegal} />
            {message && (
              <p className="error" role="alert">
                {message}
              </p>
            )}
          </div>
        </section>
      </main>
    );
  }

  const running = snapshot.phase === 'running';
  const { connected } = connection;
  const status = message ?? (running ? startedNote : null);
  const showReport = isFinished(snapshot.phase) && snapshot.items.length > 0;

  return (
    <main className="shell">
      <header className="app-header">
        <p className="eyebrow">
          Desktop companion / local queue runner
          {DEMO_BUILD && <DemoMark />}
        </p>
        <h1>{running ? 'ZUN session running' : 'Ready to go ZUN?'}</h1>
        <button type="button" className="quiet sign-out" onClick={() => void signOutNow()}>
          Sign out
        </button>
      </header>

      {running && (
        <RunningPanel
          snapshot={snapshot}
          queueSize={queueSize !== null && queueSize.sessionId === snapshot.sessionId ? queueSize.count : null}
          onSnapshot={setSnapshot}
          onFailure={fail}
        />
      )}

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
                  onClick={() => chooseClient(option)}
                >
                  {clientLabel(option)}
                </button>
              ))}
            </div>
            <StartLimitSettings limits={limits} disabled={running || checking} />
          </div>
        </div>
        <button
          type="button"
          className={checking ? 'zun-button checking' : 'zun-button'}
          disabled={checking || !connected || running}
          onClick={() => void goZun()}
        >
          {checking ? 'Checking…' : running ? 'ZUN ON' : 'Go ZUN →'}
        </button>
      </section>

      <StatusCard snapshot={snapshot} preview={preview} />

      {status && (
        <p className="message" role="status">
          {status}
        </p>
      )}

      {showReport && <SessionReport snapshot={snapshot} onReview={openExternal} />}

      <ConnectionPanel connection={connection} readiness={readiness} />

      <section className="repos-section" aria-labelledby="repos-heading">
        <div className="section-head">
          <p className="index-line">03 / Workspaces</p>
          <div className="section-title">
            <h2 id="repos-heading">Local checkouts</h2>
            <p>Each watched repo needs one folder on this Mac.</p>
          </div>
          <button type="button" className="quiet" onClick={() => loadRepos().catch(fail)}>
            Refresh
          </button>
        </div>
        {repos.length === 0 ? (
          <p className="empty">No watched repositories yet.</p>
        ) : (
          <ul className="repo-list">
            {repos.map((name) => {
              const folder = folderFor(workspaces, name);
              const folderError = folderErrors[name];
              return (
                <li className="repo-row" key={name}>
                  <div className="repo-text">
                    <span className="repo-name">{name}</span>
                    {folder === undefined ? (
                      <span className="repo-path">No folder selected</span>
                    ) : (
                      <PathText className="repo-path" path={folder} />
                    )}
                  </div>
                  <button type="button" className="secondary" onClick={() => void chooseFolder(name)}>
                    Choose folder
                  </button>
                  <CheckCommandField
                    repo={name}
                    command={checkFor(checkCommands, name) ?? ''}
                    disabled={running}
                    onChange={(command) => {
                      const next = withCheck(checksRef.current, name, command);
                      checksRef.current = next;
                      setCheckCommands(next);
                      writeCheckCommands(next);
                    }}
                  />
                  {folderError && (
                    <p className="repo-error" role="alert">
                      {folderError}
                    </p>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <PastSessions snapshot={snapshot} onReview={openExternal} />
      <KeptWorktrees
        checkouts={Object.values(workspaces)}
        changeKey={[snapshot.sessionId, snapshot.phase, snapshot.items.length].join('|')}
      />

      <footer className="app-footer">
        <span className="account">{session?.user.email ?? ''}</span>
        <LegalLinks onOpen={openLegal} />
      </footer>
    </main>
  );
}

export default App;
