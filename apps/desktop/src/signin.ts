// Signing in with GitHub: the browser round trip and the deep-link callback.
import type { Session } from '@supabase/auth-js';
import { storeGithubToken } from './api';
import { authClient } from './auth';
import { getCurrentDeepLinks, onOpenUrl, openUrl } from './shell';
import { errorText } from './types';

export const AUTH_CALLBACK_URL = 'zunvelto://auth/callback';

/** Starts the OAuth sign-in and opens GitHub's page in the default browser. */
export async function signInWithGitHub(): Promise<void> {
  const { data, error } = await authClient().signInWithOAuth({
    provider: 'github',
    options: { redirectTo: AUTH_CALLBACK_URL, scopes: 'repo', skipBrowserRedirect: true },
  });
  if (error) throw error;
  if (!data?.url) throw new Error('GitHub sign-in did not start.');
  await openUrl(data.url);
}

export async function signOut(): Promise<void> {
  const { error } = await authClient().signOut();
  if (error) throw error;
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
  if (error) throw error;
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
      handleAuthCallback(url).catch((failure: unknown) => report(errorText(failure, 'GitHub sign-in failed.')));
    }
  };
  const current = await getCurrentDeepLinks();
  if (current) handleAll(current);
  return onOpenUrl(handleAll);
}
