// The screens before the main one: opening, and signed out.
import logoUrl from '../../../icons/logo.png';
import { DemoMark, LegalLinks } from './PageMarks';
import { DEMO_BUILD } from './settings';

export function OpeningScreen() {
  return (
    <main className="center">
      <p className="muted">Opening zun.velto…</p>
    </main>
  );
}

export function SignInScreen({
  signIn,
  message,
  onOpenLegal,
}: {
  signIn: { run: () => void; running: boolean };
  message: string | null;
  onOpenLegal: (path: string) => void;
}) {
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
          <LegalLinks onOpen={onOpenLegal} />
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
