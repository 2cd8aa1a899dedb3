import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/App';
import { authClient } from '../../src/auth';
import { settings } from '../../src/settings';
import { PREFIX, connected, renderApp, shellDouble } from './app-support';
import { resetShellDouble } from './shell-double';
import { HEALTH_READY, TEST_USER_EMAIL, deferred, fakeService, storeSignInSession, type Answer } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

/** The handler the view subscribed to later deep links with. */
async function deepLinkHandler(): Promise<(urls: string[]) => void> {
  await waitFor(() => expect(shellDouble.onOpenUrl).toHaveBeenCalled());
  return shellDouble.onOpenUrl.mock.calls.at(-1)![0];
}

const tokenAnswer = {
  access_token: 'access-from-code',
  token_type: 'bearer',
  expires_in: 3600,
  refresh_token: 'refresh-from-code',
  provider_token: 'gho_from_code',
  user: { id: 'u-1', aud: 'authenticated', email: TEST_USER_EMAIL, app_metadata: {}, user_metadata: {}, created_at: 't' },
};

describe('sign-in screen', () => {
  it('shows the opening line until the stored session has been read', async () => {
    fakeService();
    render(<App />);
    expect(screen.getByText('Opening zun.velto…')).toHaveClass('muted');
    expect(await screen.findByRole('button', { name: 'Sign in with GitHub' })).toHaveClass('primary');
    expect(screen.getByRole('heading', { name: 'zun.velto' })).toBeInTheDocument();
    expect(screen.getByText('Pick the next issue before you step away.')).toBeInTheDocument();
    expect(document.querySelector('img.logo')).toHaveAttribute('alt', '');
  });

  it('opens the provider page with PKCE, the app callback and the repo scope', async () => {
    await renderApp({ signedIn: false });
    await userEvent.click(screen.getByRole('button', { name: 'Sign in with GitHub' }));
    await waitFor(() => expect(shellDouble.openUrl).toHaveBeenCalledTimes(1));
    const opened = new URL(shellDouble.openUrl.mock.calls[0]![0]);
    expect(`${opened.origin}${opened.pathname}`).toBe(`${settings.authUrl}/auth/v1/authorize`);
    expect(opened.searchParams.get('provider')).toBe('github');
    expect(opened.searchParams.get('redirect_to')).toBe('zunvelto://auth/callback');
    expect(opened.searchParams.get('scopes')).toBe('repo');
    expect(opened.searchParams.get('code_challenge_method')).toBe('s256');
    expect(opened.searchParams.get('code_challenge')).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(screen.getByRole('button', { name: 'Sign in with GitHub' })).toBeInTheDocument();
  });

  it('exchanges the callback code, stores the GitHub token and shows the main screen', async () => {
    const { service } = await renderApp({
      signedIn: false,
      routes: { 'POST /auth/v1/token': { status: 200, json: tokenAnswer } },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Sign in with GitHub' }));
    await waitFor(() => expect(shellDouble.openUrl).toHaveBeenCalled());
    const handle = await deepLinkHandler();
    act(() => handle(['zunvelto://auth/callback?code=code-123']));

    expect(await screen.findByText('Ready to go ZUN?')).toBeInTheDocument();
    const exchange = service.fetch.mock.calls.find(([url]) => String(url).includes('/auth/v1/token'));
    expect(String(exchange![0])).toBe(`${settings.authUrl}/auth/v1/token?grant_type=pkce`);
    const exchangeBody = JSON.parse(String(exchange![1]!.body));
    expect(exchangeBody.auth_code).toBe('code-123');
    expect(exchangeBody.code_verifier).toMatch(/^[A-Za-z0-9._~-]{43,128}$/);
    await waitFor(() => expect(service.sent('PUT', '/v1/github/token').length).toBeGreaterThanOrEqual(1));
    expect(service.sent('PUT', '/v1/github/token').every((r) => r.body === '{"token":"gho_from_code"}')).toBe(true);
    expect(service.sent('PUT', '/v1/github/token')[0]!.headers.authorization).toBe('Bearer access-from-code');
  });

  it.each([
    ['an error description, even with a code', 'zunvelto://auth/callback?error_description=Access%20denied&code=abc', 'Access denied'],
    ['no code', 'zunvelto://auth/callback?state=x', 'The GitHub callback did not include a code.'],
    ['an empty error description', 'zunvelto://auth/callback?error_description=', 'GitHub sign-in failed.'],
  ])('fails a callback with %s and exchanges nothing', async (_name, url, message) => {
    const { service } = await renderApp({ signedIn: false });
    const handle = await deepLinkHandler();
    act(() => handle([url]));
    expect(await screen.findByRole('alert')).toHaveTextContent(message);
    expect(screen.getByRole('alert')).toHaveClass('error');
    expect(service.fetch.mock.calls.some(([u]) => String(u).includes('/token'))).toBe(false);
  });

  it('ignores other links of the scheme and handles each launch URL on its own', async () => {
    shellDouble.getCurrentDeepLinks.mockResolvedValue(['zunvelto://somewhere/else?code=1', 'zunvelto://auth/callback']);
    const { service } = await renderApp({ signedIn: false });
    expect(await screen.findByRole('alert')).toHaveTextContent('The GitHub callback did not include a code.');
    expect(service.fetch).not.toHaveBeenCalled();
  });

  it('reports a failed exchange', async () => {
    const { service } = await renderApp({
      signedIn: false,
      routes: { 'POST /auth/v1/token': { status: 400, json: { code: 400, error_code: 'bad_code_verifier', msg: 'code challenge does not match previously saved code verifier' } } },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Sign in with GitHub' }));
    await waitFor(() => expect(shellDouble.openUrl).toHaveBeenCalled());
    const handle = await deepLinkHandler();
    act(() => handle(['zunvelto://auth/callback?code=bad']));
    expect(await screen.findByRole('alert')).toHaveTextContent('code challenge does not match previously saved code verifier');
    expect(service.sent('PUT', '/v1/github/token')).toHaveLength(0);
  });

  it.each([
    ['a gateway error', { status: 503, text: '<html>busy</html>' }],
    ['a server error with an empty JSON body', { status: 500, json: {} }],
    ['a refusal whose body is not JSON', { status: 400, text: '<html>bad</html>' }],
    ['a refusal whose body carries no message', { status: 400, json: { code: 400 } }],
  ])('reports %s from the code exchange with the sign-in fallback', async (_name, reply) => {
    await renderApp({ signedIn: false, routes: { 'POST /auth/v1/token': reply } });
    await userEvent.click(screen.getByRole('button', { name: 'Sign in with GitHub' }));
    await waitFor(() => expect(shellDouble.openUrl).toHaveBeenCalled());
    const handle = await deepLinkHandler();
    act(() => handle(['zunvelto://auth/callback?code=code-123']));
    expect(await screen.findByRole('alert')).toHaveTextContent(/^GitHub sign-in failed\.$/);
  });

  it.each([
    ['a gateway error', { status: 502, text: '' }],
    ['a server error with an empty JSON body', { status: 500, json: {} }],
  ])('reports %s from the sign-out with the general fallback and stays signed in', async (_name, reply) => {
    await renderApp({ routes: { 'POST /auth/v1/logout': reply } });
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByRole('status')).toHaveTextContent(/^Something went wrong\.$/);
    expect(screen.getByText('Ready to go ZUN?')).toBeInTheDocument();
  });

  it('starts one sign-in at a time, and another once the page has opened', async () => {
    const opened = deferred<void>();
    shellDouble.openUrl.mockReturnValue(opened.promise);
    await renderApp({ signedIn: false });
    const start = vi.spyOn(authClient(), 'signInWithOAuth');
    const button = screen.getByRole('button', { name: 'Sign in with GitHub' });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(start).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(shellDouble.openUrl).toHaveBeenCalledTimes(1));
    opened.resolve();
    await waitFor(() => expect(button).toBeEnabled());
    fireEvent.click(button);
    expect(start).toHaveBeenCalledTimes(2);
  });

  it('forgets the connection of the account that signed out', async () => {
    let inspections = 0;
    await renderApp({
      backend: {
        inspect_agent_integration: () => (++inspections === 1 ? HEALTH_READY : new Promise(() => {})),
      },
      routes: {
        'POST /auth/v1/logout': { status: 204 },
        'POST /auth/v1/token': { status: 200, json: tokenAnswer },
        'GET /v1/keys': [{ status: 200, json: { prefix: PREFIX } }, () => new Promise<Answer>(() => {})],
      },
    });
    await connected();
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Sign in with GitHub' }));
    await waitFor(() => expect(shellDouble.openUrl).toHaveBeenCalled());
    const handle = await deepLinkHandler();
    act(() => handle(['zunvelto://auth/callback?code=code-2']));
    const panel = await screen.findByRole('region', { name: 'Agent connection' });
    expect(within(panel).getByText('Checking…')).toHaveClass('setup-status');
    expect(screen.getByRole('button', { name: 'Go ZUN →' })).toBeDisabled();
  });

  it('ends the deep-link subscription when the view goes away', async () => {
    const stop = vi.fn();
    shellDouble.onOpenUrl.mockResolvedValue(stop);
    const { view } = await renderApp({ signedIn: false });
    await waitFor(() => expect(shellDouble.onOpenUrl).toHaveBeenCalled());
    view.unmount();
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it('checks the coding clients once per signed-in account, not again on a token refresh', async () => {
    const refreshed = { ...tokenAnswer, user: { ...tokenAnswer.user, id: storeSignInSession().user.id } };
    const { backend, service } = await renderApp({ routes: { 'POST /auth/v1/token': { status: 200, json: refreshed } } });
    await waitFor(() => expect(backend.called('check_agent')).toHaveLength(2));
    const stored = service.sent('PUT', '/v1/github/token').length;
    await act(async () => {
      const { error } = await authClient().refreshSession();
      expect(error).toBeNull();
    });
    // The refreshed session is applied (its GitHub token stored again), the clients are not checked again.
    await waitFor(() => expect(service.sent('PUT', '/v1/github/token').length).toBeGreaterThan(stored));
    expect(backend.called('check_agent')).toHaveLength(2);
  });

  it('signs out back to the sign-in screen and stops the poll', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const { backend } = await renderApp({ routes: { 'POST /auth/v1/logout': { status: 204 } } });
      await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
      expect(await screen.findByRole('button', { name: 'Sign in with GitHub' })).toBeInTheDocument();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(6_000);
      });
      expect(backend.called('inspect_zun_supervisor')).toHaveLength(0);
      expect(window.localStorage.getItem('supabase.auth.token')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('clears the message line on sign-out', async () => {
    await renderApp({
      backend: {
        recover_zun_supervisor: () => {
          throw 'Could not read ZUN recovery state: unexpected end of input';
        },
      },
      routes: { 'POST /auth/v1/logout': { status: 204 } },
    });
    await screen.findByRole('status');
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await screen.findByRole('button', { name: 'Sign in with GitHub' });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('opens the legal pages from the sign-in card', async () => {
    await renderApp({ signedIn: false });
    await userEvent.click(screen.getByRole('button', { name: 'Terms' }));
    await userEvent.click(screen.getByRole('button', { name: 'Privacy' }));
    expect(shellDouble.openUrl.mock.calls).toEqual([['https://zun-velto.example/terms'], ['https://zun-velto.example/privacy']]);
  });

  it('shows a start-up failure of the stored session on the sign-in screen', async () => {
    storeSignInSession();
    // An expired session whose refresh is refused.
    const stored = JSON.parse(window.localStorage.getItem('supabase.auth.token')!);
    window.localStorage.setItem('supabase.auth.token', JSON.stringify({ ...stored, expires_at: 1 }));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeService({ 'POST /auth/v1/token': { status: 400, json: { code: 400, error_code: 'refresh_token_not_found', msg: 'Invalid Refresh Token: Refresh Token Not Found' } } });
    render(<App />);
    expect(await screen.findByRole('button', { name: 'Sign in with GitHub' })).toBeInTheDocument();
  });
});
