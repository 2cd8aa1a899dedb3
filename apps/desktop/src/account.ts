// The signed-in account of the view: the stored session, sign-in state changes and
// deep-link callbacks, and the sign-in and sign-out actions.
import type { Session } from '@supabase/auth-js';
import { useCallback, useEffect, useRef, useState } from 'react';
import { storeGithubToken } from './api';
import { authClient } from './auth';
import { useSingleFlight } from './hooks';
import { confirm } from './shell';
import { listenForAuthCallbacks, signInWithGitHub, signOut } from './signin';
import { here } from './platform';

export const SIGN_OUT_QUESTION =
  'Sign out while the ZUN session runs? The session keeps running and reporting on this Mac.';

export type Screen = 'loading' | 'signed-out' | 'ready';

export interface AccountEvents {
  /** A session arrived; `newAccount` unless it is the account last signed in. */
  signedIn(session: Session, newAccount: boolean): void;
  /** The account left: nothing of it may carry over to the next one. */
  signedOut(): void;
}

export interface Account {
  screen: Screen;
  session: Session | null;
  /** One sign-in at a time: a second flow would replace the first one's PKCE verifier. */
  signIn: { run: () => void; running: boolean };
  /** Signs out; while a session is `running` only once the user agreed. */
  signOut(running: boolean): Promise<void>;
}

// The stored session, sign-in state changes and deep-link callbacks, for the life of
// the view: each session goes to `apply`; a stored session that cannot be read at all
// calls `signedOutUnread`.
function useAuthEvents(
  apply: (session: Session | null) => void,
  signedOutUnread: () => void,
  setMessage: (message: string | null) => void,
  fail: (failure: unknown) => void,
): void {
  useEffect(() => {
    let alive = true;
    const auth = authClient();
    auth
      .getSession()
      .then(({ data, error }) => {
        if (!alive) return;
        apply(data.session);
        if (error) fail(error);
      })
      .catch((failure: unknown) => {
        if (!alive) return;
        signedOutUnread();
        fail(failure);
      });
    const {
      data: { subscription },
    } = auth.onAuthStateChange((event, next) => {
      // The stored session is read above; every later change is handled like it.
      // The work is deferred: the auth client holds its lock while it notifies.
      if (event === 'INITIAL_SESSION') return;
      setTimeout(() => {
        if (alive) apply(next);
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
}

/** `setMessage` is the screen's message line; `fail` shows a failure there. */
export function useAccount(
  setMessage: (message: string | null) => void,
  fail: (failure: unknown) => void,
  events: AccountEvents,
): Account {
  const [screen, setScreen] = useState<Screen>('loading');
  const [session, setSession] = useState<Session | null>(null);
  const eventsRef = useRef(events);
  eventsRef.current = events;

  // The account the coding clients were last checked for: a token refresh or the auth
  // client's own re-announcement of the same account checks nothing again.
  const checkedFor = useRef<string | null>(null);
  const applySession = useCallback(
    (next: Session | null) => {
      setSession(next);
      setScreen(next ? 'ready' : 'signed-out');
      if (!next) {
        checkedFor.current = null;
        eventsRef.current.signedOut();
        return;
      }
      storeGithubToken(next).catch(fail);
      const newAccount = checkedFor.current !== next.user.id;
      checkedFor.current = next.user.id;
      eventsRef.current.signedIn(next, newAccount);
    },
    [fail],
  );

  useAuthEvents(applySession, () => setScreen('signed-out'), setMessage, fail);

  const signIn = useSingleFlight(useCallback(() => signInWithGitHub().catch(fail), [fail]));

  const signOutNow = useCallback(
    async (running: boolean) => {
      // The session goes on without the window; say so before the account leaves it.
      if (running && !(await confirm(here(SIGN_OUT_QUESTION)).catch(fail))) return;
      setMessage(null);
      signOut().catch(fail);
    },
    [fail, setMessage],
  );

  return { screen, session, signIn, signOut: signOutNow };
}
