// The one auth client of the page.
import { GoTrueClient } from '@supabase/auth-js';
import { settings } from './settings';

let client: GoTrueClient | null = null;

/** The auth client, created on first use with the build-time settings. */
export function authClient(): GoTrueClient {
  if (!client) {
    client = new GoTrueClient({
      url: `${settings.authUrl.replace(/\/+$/, '')}/auth/v1`,
      headers: { apikey: settings.authPublishableKey },
      // No ticker every 30 s while the window is open: getSession() refreshes a token
      // about to expire when it is asked for (currentAccessToken).
      autoRefreshToken: false,
      persistSession: true,
      storage: window.localStorage,
      detectSessionInUrl: false,
      flowType: 'pkce',
    });
  }
  return client;
}

/** The access token of the current sign-in session (refreshed first when expiring), or null. */
export async function currentAccessToken(): Promise<string | null> {
  const { data } = await authClient().getSession();
  return data.session?.access_token ?? null;
}
