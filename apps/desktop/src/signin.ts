// Signing in with GitHub: the browser round trip and the deep-link callback.
import { AuthUnknownError, isAuthRetryableFetchError, type Session } from '@supabase/auth-js';
import { storeGithubToken } from './api';
import { authClient } from './auth';
import { getCurrentDeepLinks, onOpenUrl, openUrl } from './shell';
import { errorText } from './types';

export const AUTH_CALLBACK_URL = 'zunvelto://auth/callback';

const GENERAL_FALLBACK = 'Something went wrong.';
const SIGN_IN_FALLBACK = 'GitHub sign-in failed.';

function looksLikeJson(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

/**
 * An error of the auth client as the message line shows it. Only a message the auth
 * service wrote for people is kept; an unreachable or failing service, an answer that
 * was not JSON, or one without a message (the client then shows its raw text) gives
 * `fallback`.
 */
export function authFailure(error: unknown, fallback: string): Error {
  if (!(error instanceof Error)) return new Error(fallback);
  const unknown = error instanceof AuthUnknownError || isAuthRetryableFetchError(error);
  if (unknown || !error.message || looksLikeJson(error.message)) return new Error(fallback);
  return error;
}

/** Starts the OAuth sign-in and opens GitHub's page in the default browser. */
export async function signInWithGitHub(): Promise<void> {
  const { data, error } = await authClient().signInWithOAuth({
    provider: 'github',
    options: { redirectTo: AUTH_CALLBACK_URL, scopes: 'repo', skipBrowserRedirect: true },
  });
  if (error) throw authFailure(error, GENERAL_FALLBACK);
  if (!data?.url) throw new Error('GitHub sign-in did not start.');
  await openUrl(data.url);
}

export async function signOut(): Promise<void> {
  const { error } = await authClient().signOut();
  if (error) throw authFailure(error, GENERAL_FALLBACK);
}

/**
 * Handles one opened URL: anything but the auth callback is ignored; the callback's
 * code is exchanged for a session and the GitHub token stored with it.
 */
export async function handleAuthCallback(url: string): Promise<void> {
  if (!url.startsWith(AUTH_CALLBACK_URL)) return;
  const query = new URL(url).searchParams;
  const description = query.get('error_description');
  if (description !== null) throw new Error(description);
  const code = query.get('code');
  if (!code) throw new Error('The GitHub callback did not include a code.');
  const { data, error } = await authClient().exchangeCodeForSession(code);
  if (error) throw authFailure(error, SIGN_IN_FALLBACK);
  const session: Session | null = data.session;
  if (session) await storeGithubToken(session);
}

/**
 * Handles the URLs that launched the app, then every later opened URL, each on its
 * own; failures go to `report`. Resolves to the function that ends the subscription.
 */
export async function listenForAuthCallbacks(report: (message: string) => void): Promise<() => void> {
  const handleAll = (urls: readonly string[]) => {
    for (const url of urls) {
      handleAuthCallback(url).catch((failure: unknown) => report(errorText(failure, SIGN_IN_FALLBACK)));
    }
  };
  const current = await getCurrentDeepLinks();
  if (current) handleAll(current);
  return onOpenUrl(handleAll);
}
