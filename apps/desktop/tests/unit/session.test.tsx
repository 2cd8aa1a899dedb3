import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../../src/settings';
import { WORKSPACES_KEY } from '../../src/storage';
import { DEFAULT_LIMITS, KEY, connected, goRefusal, oldestIssue, renderApp, shellDouble } from './app-support';
import { resetShellDouble } from './shell-double';
import { deferred, snapshot, type Answer, type Reply } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

afterEach(() => {
  vi.useRealTimers();
});

const goButton = () => screen.getByRole('button', { name: 'Go ZUN →' });

async function pressGo() {
  await connected();
  await userEvent.click(goButton());
  await waitFor(() => expect(screen.queryByRole('button', { name: 'Checking…' })).toBeNull());
}

const messageLine = () => screen.getByRole('status');
const refusal = () => goRefusal();

interface StopCase {
  name: string;
  routes?: Record<string, Reply>;
  workspaces?: Record<string, string>;
  message: string;
}

describe('Go ZUN', () => {
  it.each<StopCase>([
    {
      name: 'no watched repositories',
      routes: { 'GET /v1/watched-repos': { status: 200, json: { repos: [] } } },
      message: 'Choose at least one watched repository in the mobile app first.',
    },
    {
      name: 'an empty queue',
      routes: { 'GET /v1/github/ready-queue': { status: 200, json: { count: 0, repos: [], oldest: null } } },
      message: 'Nothing is ready for an agent.',
    },
    {
      name: 'a counted queue without an oldest issue',
      routes: { 'GET /v1/github/ready-queue': { status: 200, json: { count: 3, repos: ['octo/one'], oldest: null } } },
      message: 'Nothing is ready for an agent.',
    },
    {
      name: 'queue repositories without folders',
      routes: {
        'GET /v1/github/ready-queue': { status: 200, json: { count: 2, repos: ['octo/one', 'octo/two', 'octo/three'], oldest: oldestIssue } },
      },
      workspaces: { 'octo/one': '/src/one' },
      message: 'Choose local checkout folders for octo/two, octo/three before going ZUN.',
    },
    {
      name: 'a saved checkout that now belongs elsewhere',
      workspaces: { 'octo/one': '/src/two' },
      message: 'The saved checkout for octo/one no longer matches. Choose it again.',
    },
    {
      name: 'a saved checkout that is gone',
      workspaces: { 'octo/one': '/src/gone' },
      message: 'That checkout folder no longer exists.',
    },
    {
      name: 'a failing service',
      routes: { 'GET /v1/github/ready-queue': { status: 503, json: { error: { code: 'github_down', message: 'GitHub is not answering.' } } } },
      message: 'GitHub is not answering.',
    },
  ])('stops with a message for $name', async ({ routes, workspaces, message }) => {
    const confirm = vi.spyOn(window, 'confirm');
    const { service } = await renderApp({ routes, workspaces });
    await pressGo();
    expect(refusal()).toHaveTextContent(message);
    expect(refusal()).toHaveClass('go-refusal');
    expect(screen.queryByRole('status')).toBeNull();
    expect(confirm).not.toHaveBeenCalled();
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
  });

  it('asks for no ready queue when nothing is watched', async () => {
    const { service } = await renderApp({ routes: { 'GET /v1/watched-repos': { status: 200, json: { repos: [] } } } });
    await pressGo();
    expect(service.sent('GET', '/v1/github/ready-queue')).toHaveLength(0);
  });

  it('keeps the preview issue shown when folders are missing', async () => {
    await renderApp({
      routes: { 'GET /v1/github/ready-queue': { status: 200, json: { count: 1, repos: ['octo/two'], oldest: oldestIssue } } },
    });
    await pressGo();
    const card = screen.getByRole('region', { name: 'Next issue' });
    expect(within(card).getByRole('heading', { name: 'Crash when the list is empty' })).toBeInTheDocument();
    expect(within(card).getByText('octo/one#4')).toBeInTheDocument();
  });

  it('matches a saved folder whose remote differs only in letter case (scp-like, .git)', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(false);
    await renderApp({
      workspaces: { 'Octo/One': '/src/one' },
      backend: { repo_remote: () => 'git@github.com:OCTO/one.git\n' },
    });
    await pressGo();
    expect(window.confirm).toHaveBeenCalled();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('sends and saves a saved folder under the queue spelling of its repository', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { backend } = await renderApp({ workspaces: { 'Octo/One': '/src/one', 'octo/other': '/src/other' } });
    await pressGo();
    const expected = { 'octo/one': '/src/one', 'octo/other': '/src/other' };
    expect(backend.called('start_zun_supervisor').map((c) => (c.args?.input as { workspaces: unknown }).workspaces)).toEqual([expected]);
    expect(JSON.parse(window.localStorage.getItem(WORKSPACES_KEY) ?? '')).toEqual(expected);
  });

  it.each([
    { count: 1, client: undefined, text: 'Start 1 ready issue with Claude Code? zun.velto will work oldest-first, one at a time, until the queue is empty.' },
    { count: 2, client: 'codex', text: 'Start 2 ready issues with Codex? zun.velto will work oldest-first, one at a time, until the queue is empty.' },
  ])('asks "$text"', async ({ count, client, text }) => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await renderApp({
      client,
      routes: { 'GET /v1/github/ready-queue': { status: 200, json: { count, repos: ['octo/one'], oldest: oldestIssue } } },
    });
    await pressGo();
    expect(confirm).toHaveBeenCalledWith([text, '', ...DEFAULT_LIMITS].join('\n'));
  });

  it('creates no session and shows no message when the user declines', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(false);
    const { service, backend } = await renderApp();
    // The recovery at sign-in reads the key too; count from after it.
    await connected();
    await waitFor(() => expect(backend.called('recover_zun_supervisor').length).toBeGreaterThan(0));
    const keyReadsBefore = backend.called('read_agent_key').length;
    await pressGo();
    expect(screen.queryByRole('status')).toBeNull();
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
    expect(backend.called('read_agent_key')).toHaveLength(keyReadsBefore);
    expect(backend.called('start_zun_supervisor')).toHaveLength(0);
  });

  it('needs an installed reporting key', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { service } = await renderApp({ backend: { read_agent_key: () => null } });
    await pressGo();
    expect(refusal()).toHaveTextContent('No reporting key is installed on this Mac.');
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
  });

  it('starts the supervisor with the new session, the key and the whole workspaces map', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const workspaces = { 'octo/one': '/src/one', 'octo/other': '/src/other' };
    const { service, backend } = await renderApp({ workspaces });
    await pressGo();

    expect(service.sent('POST', '/v1/zun-sessions').map((r) => r.body)).toEqual(['{"agent":"claude"}']);
    expect(backend.called('start_zun_supervisor').map((c) => c.args)).toEqual([
      { input: { sessionId: 'sess-1', agent: 'claude', apiUrl: settings.apiUrl, apiKey: KEY, workspaces } },
    ]);
    expect(messageLine()).toHaveTextContent('Claude Code started. You can close this window and follow along on your phone.');
    expect(screen.getByRole('button', { name: 'ZUN ON' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Claude Code' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Codex' })).toBeDisabled();
    const card = screen.getByRole('region', { name: 'ZUN session' });
    expect(card).toHaveClass('result-card', 'session-running');
    expect(within(card).getByText('ZUN session · running')).toBeInTheDocument();
    expect(within(card).getByRole('heading', { name: 'Starting Claude Code…' })).toBeInTheDocument();
    expect(within(card).getByText('0 done · 0 failed · 0 need input')).toBeInTheDocument();
    expect(service.sent('POST', '/v1/zun-sessions/sess-1/cancel')).toHaveLength(0);
  });

  it.each([
    ['the cancel succeeds', { status: 200, json: {} }],
    ['the cancel fails too', { status: 500, text: 'oops' }],
  ])('cancels the service session when the start is refused (%s)', async (_name, cancelReply) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { service } = await renderApp({
      backend: {
        start_zun_supervisor: () => {
          throw 'An ZUN session is already running on this Mac.';
        },
      },
      routes: { 'POST /v1/zun-sessions/sess-1/cancel': cancelReply },
    });
    await pressGo();
    expect(service.sent('POST', '/v1/zun-sessions/sess-1/cancel')).toHaveLength(1);
    expect(refusal()).toHaveTextContent('An ZUN session is already running on this Mac.');
    expect(screen.queryByRole('region', { name: 'ZUN session' })).toBeNull();
    const order = service.requests.map((r) => `${r.method} ${r.path}`).filter((r) => r.includes('zun-sessions'));
    expect(order).toEqual(['POST /v1/zun-sessions', 'POST /v1/zun-sessions/sess-1/cancel']);
  });

  it('is disabled until the connection is ready', async () => {
    await renderApp({ routes: { 'GET /v1/keys': { status: 204 } } });
    await screen.findByText('Setup needed');
    expect(goButton()).toBeDisabled();
    expect(screen.getByText('Connect your coding clients once, then the queue runner is ready.')).toBeInTheDocument();
  });
});

describe('client picker', () => {
  it('cannot be switched while the start is being checked', async () => {
    const queue = deferred<Answer>();
    await renderApp({ routes: { 'GET /v1/github/ready-queue': () => queue.promise } });
    await connected();
    await userEvent.click(goButton());
    await screen.findByRole('button', { name: 'Checking…' });
    expect(screen.getByRole('button', { name: 'Codex' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Claude Code' })).toBeDisabled();
    queue.resolve({ status: 200, json: { count: 0, repos: [], oldest: null } });
    await waitFor(() => expect(screen.getByRole('button', { name: 'Codex' })).toBeEnabled());
  });

  it('stores the choice at once', async () => {
    await renderApp();
    await userEvent.click(screen.getByRole('button', { name: 'Codex' }));
    expect(window.localStorage.getItem('zun.velto.preferred-client')).toBe('codex');
    expect(screen.getByRole('button', { name: 'Codex' })).toHaveClass('selected');
    expect(screen.getByRole('button', { name: 'Claude Code' })).not.toHaveClass('selected');
  });
});

describe('workspaces', () => {
  it.each([
    ['another repository', 'https://github.com/octo/two.git', 'That folder belongs to octo/two, not octo/one.'],
    ['another host', 'git@gitlab.com:octo/one.git', 'That folder belongs to an unsupported remote, not octo/one.'],
    ['a deeper path', 'https://github.com/octo/one/extra', 'That folder belongs to an unsupported remote, not octo/one.'],
  ])('refuses a folder of %s', async (_name, remote, message) => {
    shellDouble.pickFolder.mockResolvedValue('/picked');
    await renderApp({ workspaces: null, backend: { repo_remote: () => remote } });
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    // On the repository's own row, naming the folder; nothing under the launch card.
    const row = screen.getByText('octo/one', { selector: '.repo-name' }).closest('li') as HTMLElement;
    expect(await within(row).findByRole('alert')).toHaveTextContent(`/picked: ${message}`);
    expect(screen.queryByRole('status')).toBeNull();
    expect(shellDouble.pickFolder).toHaveBeenCalledWith('Choose the local checkout for octo/one', undefined);
    expect(window.localStorage.getItem(WORKSPACES_KEY)).toBeNull();
    expect(screen.getByText('No folder selected')).toBeInTheDocument();
  });

  it('saves a matching folder', async () => {
    shellDouble.pickFolder.mockResolvedValue('/home/dev/src/one');
    const { backend } = await renderApp({
      workspaces: { 'octo/kept': '/src/kept' },
      backend: { repo_remote: () => 'ssh://git@github.com/Octo/One.git' },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    expect(await screen.findByTitle('/home/dev/src/one')).toHaveClass('repo-path');
    expect(backend.called('repo_remote').map((c) => c.args)).toEqual([{ path: '/home/dev/src/one' }]);
    expect(JSON.parse(window.localStorage.getItem(WORKSPACES_KEY) ?? '')).toEqual({
      'octo/kept': '/src/kept',
      'octo/one': '/home/dev/src/one',
    });
  });

  it('replaces an entry saved under another spelling of the same repository', async () => {
    shellDouble.pickFolder.mockResolvedValue('/home/dev/src/one');
    await renderApp({ workspaces: { 'Octo/ONE': '/old/one' }, backend: { repo_remote: () => 'https://github.com/octo/one' } });
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    // The picker opens in the row's current folder.
    expect(shellDouble.pickFolder).toHaveBeenCalledWith('Choose the local checkout for octo/one', '/old/one');
    expect(await screen.findByTitle('/home/dev/src/one')).toHaveClass('repo-path');
    expect(JSON.parse(window.localStorage.getItem(WORKSPACES_KEY) ?? '')).toEqual({ 'octo/one': '/home/dev/src/one' });
  });

  it('does nothing when the picker is cancelled, and shows a back-end failure as it is', async () => {
    const { backend } = await renderApp({
      workspaces: null,
      backend: {
        repo_remote: () => {
          throw 'That folder is not a Git checkout with an origin remote.';
        },
      },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    expect(backend.called('repo_remote')).toHaveLength(0);
    shellDouble.pickFolder.mockResolvedValue('/tmp/plain');
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('/tmp/plain: That folder is not a Git checkout with an origin remote.');
  });

  it('clears a refused folder’s text on the next choice', async () => {
    const remotes: Record<string, string> = { '/src/two': 'https://github.com/octo/two', '/src/one': 'https://github.com/octo/one' };
    await renderApp({ workspaces: null, backend: { repo_remote: (args) => remotes[String(args?.path)] } });
    shellDouble.pickFolder.mockResolvedValue('/src/two');
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('/src/two: That folder belongs to octo/two, not octo/one.');
    shellDouble.pickFolder.mockResolvedValue('/src/one');
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    expect(await screen.findByTitle('/src/one')).toHaveClass('repo-path');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('keeps the newest list when an older load answers last', async () => {
    const first = deferred<Answer>();
    const { service } = await renderApp({
      routes: { 'GET /v1/watched-repos': [() => first.promise, { status: 200, json: { repos: ['octo/new'] } }] },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('octo/new')).toHaveClass('repo-name');
    first.resolve({ status: 200, json: { repos: ['octo/old'] } });
    await act(async () => {
      await service.fetch.mock.results[service.fetch.mock.calls.findIndex(([u]) => String(u).endsWith('/v1/watched-repos'))]!.value;
      await new Promise((settle) => setTimeout(settle, 0));
    });
    expect(screen.queryByText('octo/old')).toBeNull();
    expect(screen.getByText('octo/new')).toBeInTheDocument();
  });

  it('lists nothing without watched repositories, and refreshes on request', async () => {
    const { service } = await renderApp({
      routes: { 'GET /v1/watched-repos': [{ status: 200, json: { repos: [] } }, { status: 200, json: { repos: ['octo/new'] } }] },
    });
    expect(await screen.findByText('No watched repositories yet.')).toHaveClass('empty');
    await userEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('octo/new')).toHaveClass('repo-name');
    expect(service.sent('GET', '/v1/watched-repos')).toHaveLength(2);
  });
});

describe('snapshot', () => {
  const items = [
    { issueId: 'octo/one#4', title: 'Crash', status: 'done', issueUrl: 'https://github.com/octo/one/issues/4', pullRequestUrl: 'https://github.com/octo/one/pull/9' },
    { issueId: 'octo/one#5', title: 'Question', status: 'needs_input', issueUrl: 'https://github.com/octo/one/issues/5', pullRequestUrl: null },
    { issueId: 'octo/one#6', title: 'Broken', status: 'failed', issueUrl: 'https://github.com/octo/one/issues/6', pullRequestUrl: null },
  ];

  it('recovers once with the API base URL and the installed key on entering the main screen', async () => {
    const { backend } = await renderApp({
      backend: {
        recover_zun_supervisor: () =>
          snapshot({ phase: 'stopped', sessionId: 's', message: 'Stopped after the current issue.', completedCount: 1, needsInputCount: 1, failedCount: 1, items }),
      },
    });
    const card = await screen.findByRole('region', { name: 'ZUN session' });
    expect(backend.called('recover_zun_supervisor').map((c) => c.args)).toEqual([{ apiUrl: settings.apiUrl, apiKey: KEY }]);
    expect(card).toHaveClass('session-stopped');
    expect(within(card).getByText('1 done · 1 failed · 1 need input')).toBeInTheDocument();

    const report = screen.getByRole('region', { name: 'Ready for review' });
    const rows = within(report).getAllByRole('listitem');
    expect(rows.map((row) => row.textContent)).toEqual([
      'octo/one#4CrashDoneReview draft PR →',
      'octo/one#5QuestionNeeds inputOpen issue →',
      'octo/one#6BrokenFailedOpen issue →',
    ]);
    expect(within(rows[0]!).getByText('Done')).toHaveClass('session-item-status', 'item-done');
    expect(within(rows[1]!).getByText('Needs input')).toHaveClass('session-item-status', 'item-needs_input');

    await userEvent.click(within(rows[0]!).getByRole('button', { name: 'Review draft PR →' }));
    await userEvent.click(within(rows[1]!).getByRole('button', { name: 'Open issue →' }));
    expect(shellDouble.openUrl.mock.calls).toEqual([['https://github.com/octo/one/pull/9'], ['https://github.com/octo/one/issues/5']]);
  });

  it('skips recovery without an installed key, and shows a recovery failure', async () => {
    const none = await renderApp({ backend: { read_agent_key: () => null } });
    await connected();
    expect(none.backend.called('recover_zun_supervisor')).toHaveLength(0);
    none.view.unmount();

    await renderApp({
      backend: {
        recover_zun_supervisor: () => {
          throw 'Could not read ZUN recovery state: expected value at line 1 column 1';
        },
      },
    });
    expect(await screen.findByRole('status')).toHaveTextContent('Could not read ZUN recovery state: expected value at line 1 column 1');
  });

  it('shows a finished snapshot without items with no report', async () => {
    await renderApp({ backend: { recover_zun_supervisor: () => snapshot({ phase: 'done', message: 'The ready queue is empty.' }) } });
    const card = await screen.findByRole('region', { name: 'ZUN session' });
    expect(card).toHaveClass('session-done');
    expect(within(card).getByRole('heading', { name: 'The ready queue is empty.' })).toBeInTheDocument();
    expect(screen.queryByRole('region', { name: 'Ready for review' })).toBeNull();
  });

  it('says the client started only while the session runs', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    let ended = false;
    await renderApp({
      workspaces: { 'octo/one': '/src/one' },
      backend: {
        inspect_zun_supervisor: () =>
          ended
            ? snapshot({ phase: 'done', sessionId: 'sess-1', message: 'The ready queue is empty.', completedCount: 1, items: [items[0]!] })
            : snapshot({ phase: 'running', sessionId: 'sess-1', message: 'Starting Claude Code…' }),
      },
    });
    await pressGo();
    expect(messageLine()).toHaveTextContent('Claude Code started. You can close this window and follow along on your phone.');
    ended = true;
    const card = screen.getByRole('region', { name: 'ZUN session' });
    await waitFor(() => expect(card).toHaveClass('session-done'), { timeout: 5_000 });
    expect(screen.queryByText(/You can close this window/)).toBeNull();
  });

  it('polls the supervisor every two seconds and keeps the last snapshot when a poll fails', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let poll = 0;
    const { backend } = await renderApp({
      backend: {
        inspect_zun_supervisor: () => {
          poll += 1;
          if (poll === 1) return snapshot({ phase: 'running', currentIssue: 'octo/one#4', message: 'Claude Code is working on octo/one#4.' });
          throw 'supervisor unavailable';
        },
      },
    });
    expect(backend.called('inspect_zun_supervisor')).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    const card = await screen.findByRole('region', { name: 'ZUN session' });
    expect(within(card).getByText('octo/one#4')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'ZUN ON' })).toBeDisabled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(backend.called('inspect_zun_supervisor')).toHaveLength(2);
    expect(within(card).getByRole('heading', { name: 'Claude Code is working on octo/one#4.' })).toBeInTheDocument();
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('main screen frame', () => {
  it('shows the account and opens the legal pages', async () => {
    await renderApp();
    const footer = screen.getByRole('contentinfo');
    expect(within(footer).getByText('dev@example.com')).toBeInTheDocument();
    await userEvent.click(within(footer).getByRole('button', { name: 'Terms' }));
    await userEvent.click(within(footer).getByRole('button', { name: 'Privacy' }));
    expect(shellDouble.openUrl.mock.calls).toEqual([['https://zun-velto.example/terms'], ['https://zun-velto.example/privacy']]);
  });

  it('stores the GitHub token of the stored session and loads the watched repositories', async () => {
    const { service } = await renderApp();
    await connected();
    expect(service.sent('PUT', '/v1/github/token').map((r) => r.body)).toContain('{"token":"gho_provider"}');
    expect(await screen.findByText('octo/one')).toHaveClass('repo-name');
  });
});
