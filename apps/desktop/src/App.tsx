// The main view: opening, sign-in and main screens, put together from their pieces.
import { useCallback, useState } from 'react';
import { useAccount } from './account';
import { answersWithCheckout, useWaitingAnswers } from './answers';
import { ConnectionPanel } from './ConnectionPanel';
import { useCheckouts } from './checkouts';
import { useConnection } from './connection';
import { KeptWorktrees } from './KeptWorktrees';
import { LaunchCard, StatusCard } from './LaunchCard';
import { useLaunch } from './launch';
import { DemoMark, LegalLinks } from './PageMarks';
import { PastSessions } from './PastSessions';
import { useAgentReadiness } from './readiness';
import { RunningPanel } from './RunningPanel';
import { SessionReport, useSessionRecord } from './SessionReport';
import { DEMO_BUILD, PUBLIC_SITE_URL } from './settings';
import { openUrl } from './shell';
import { OpeningScreen, SignInScreen } from './SignInScreen';
import { useStartLimits } from './StartLimits';
import { useSupervisor } from './supervisor';
import { errorText, isFinished } from './types';
import { WorkspacesSection } from './WorkspacesSection';

export { SIGN_OUT_QUESTION } from './account';

export function App() {
  const [message, setMessage] = useState<string | null>(null);
  const fail = useCallback((failure: unknown) => setMessage(errorText(failure)), []);
  const connection = useConnection(setMessage, fail);
  const readiness = useAgentReadiness();
  const limits = useStartLimits();
  const checkouts = useCheckouts(fail);

  const account = useAccount(setMessage, fail, {
    signedIn(_session, newAccount) {
      checkouts.loadRepos().catch(fail);
      void connection.refresh();
      if (newAccount) readiness.checkAll();
    },
    signedOut() {
      connection.reset();
      checkouts.forgetRepos();
      launch.forgetPreview();
    },
  });
  const { snapshot, setSnapshot } = useSupervisor(account.screen === 'ready', fail);
  const launch = useLaunch({ limits, readiness, checkouts, setSnapshot, setMessage });
  const sessionRecord = useSessionRecord(snapshot);
  // Read again as answers change and as a session starts or ends.
  const waiting = useWaitingAnswers(account.screen === 'ready', `${snapshot.sessionId}|${snapshot.phase}`);
  const answered = answersWithCheckout(waiting.value ?? [], checkouts.workspaces).length;

  const openExternal = useCallback(
    (url: string) => {
      openUrl(url).catch(fail);
    },
    [fail],
  );
  const openLegal = useCallback((path: string) => openExternal(`${PUBLIC_SITE_URL}${path}`), [openExternal]);

  if (account.screen === 'loading') return <OpeningScreen />;
  if (account.screen === 'signed-out') {
    return <SignInScreen signIn={account.signIn} message={message} onOpenLegal={openLegal} />;
  }

  const running = snapshot.phase === 'running';
  const status = message ?? (running ? launch.startedNote : null);
  const showReport = isFinished(snapshot.phase) && snapshot.items.length > 0;

  return (
    <main className="shell">
      <header className="app-header">
        <p className="eyebrow">
          Desktop companion / local queue runner
          {DEMO_BUILD && <DemoMark />}
        </p>
        <h1>{running ? 'ZUN session running' : 'Ready to go ZUN?'}</h1>
        <button type="button" className="quiet sign-out" onClick={() => void account.signOut(running)}>
          Sign out
        </button>
      </header>

      {running && (
        <RunningPanel
          snapshot={snapshot}
          queueSize={launch.queueSizeFor(snapshot.sessionId)}
          startBudget={launch.budgetFor(snapshot.sessionId)}
          onSnapshot={setSnapshot}
          onFailure={fail}
        />
      )}

      <LaunchCard launch={launch} limits={limits} connected={connection.connected} running={running} answered={answered} />

      <StatusCard snapshot={snapshot} record={sessionRecord.value} preview={launch.preview} />

      {status && (
        <p className="message" role="status">
          {status}
        </p>
      )}

      {showReport && (
        <SessionReport snapshot={snapshot} record={sessionRecord.value} error={sessionRecord.error} onReview={openExternal} />
      )}

      <ConnectionPanel connection={connection} readiness={readiness} />

      <WorkspacesSection checkouts={checkouts} running={running} onRefresh={() => checkouts.loadRepos().catch(fail)} />

      <PastSessions snapshot={snapshot} onReview={openExternal} />
      <KeptWorktrees
        checkouts={Object.values(checkouts.workspaces)}
        changeKey={[snapshot.sessionId, snapshot.phase, snapshot.items.length].join('|')}
      />

      <footer className="app-footer">
        <span className="account">{account.session?.user.email ?? ''}</span>
        <LegalLinks onOpen={openLegal} />
      </footer>
    </main>
  );
}

export default App;
