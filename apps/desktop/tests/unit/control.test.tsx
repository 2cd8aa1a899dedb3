import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SIGN_OUT_QUESTION } from '../../src/App';
import { FALLBACK_POLL_INTERVAL_MS } from '../../src/polling';
import { STOP_NOW_QUESTION } from '../../src/RunningPanel';
import { settings } from '../../src/settings';
import { AGENT_TIME_LIMIT_KEY } from '../../src/storage';
import { TIME_LIMIT_INVALID } from '../../src/TimeLimitSetting';
import { startQuestion } from '../../src/launch';
import { DEFAULT_LIMITS, IDLE_PROGRESS, KEY, connected, goRefusal, renderApp, shellDouble } from './app-support';
import { resetShellDouble, shellTellsChanges } from './shell-double';
import { snapshot } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const NOW = Date.parse('2026-12-15T09:00:00Z');

const runningSnapshot = snapshot({
  phase: 'running',
  sessionId: 'sess-1',
  currentIssue: 'octo/one#6',
  message: 'Claude Code is working on octo/one#6.',
  completedCount: 1,
  needsInputCount: 1,
  items: [
    { issueId: 'octo/one#4', title: 'Crash', status: 'done', issueUrl: 'https://github.com/octo/one/issues/4', pullRequestUrl: 'https://github.com/octo/one/pull/9' },
    { issueId: 'octo/one#5', title: 'Question', status: 'needs_input', issueUrl: 'https://github.com/octo/one/issues/5', pullRequestUrl: null },
    { issueId: 'octo/one#6', title: 'Slow list', status: 'running', issueUrl: 'https://github.com/octo/one/issues/6', pullRequestUrl: null },
  ],
});

const agentProgress = {
  ...IDLE_PROGRESS,
  sessionId: 'sess-1',
  step: 'agent',
  issueId: 'octo/one#6',
  issueTitle: 'The list is slow with 10,000 rows',
  issueStartedAt: '2026-12-15T08:56:53Z',
  sessionStartedAt: '2026-12-15T07:48:10Z',
};

const progressRegion = () => screen.getByRole('region', { name: 'Session progress' });

/** Renders the main screen recovering into a running session, at a fixed time of day. */
async function renderRunning(options: Parameters<typeof renderApp>[0] = {}) {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  const rendered = await renderApp({
    ...options,
    backend: {
      recover_zun_supervisor: () => runningSnapshot,
      inspect_zun_supervisor: () => runningSnapshot,
      inspect_zun_progress: () => agentProgress,
      ...options.backend,
    },
  });
  await screen.findByRole('region', { name: 'Session progress' });
  return rendered;
}

describe('the running session', () => {
  // Someone looks at the window: elapsed times in seconds.
  beforeEach(() => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  });

  it('shows the current issue, its step, elapsed times, finished issues and the end of the output', async () => {
    const output = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
    const { backend } = await renderRunning({
      backend: { read_agent_log: () => ({ text: output, path: '/data/logs/sess-1/octo-one-issue-6.log', size: 4096, truncated: true }) },
    });
    const region = progressRegion();
    expect(await within(region).findByRole('heading', { name: 'The list is slow with 10,000 rows' })).toBeInTheDocument();
    expect(within(region).getByText('Agent working')).toHaveClass('step-chip');
    expect(within(region).getByText('octo/one#6')).toHaveClass('issue-id');
    expect(within(region).getByText('This issue 3:07 · Session 1:11:50')).toHaveClass('progress-times');

    const tail = await within(region).findByLabelText("The end of the agent's transcript");
    expect(within(tail).getAllByRole('listitem').map((line) => line.textContent)).toEqual(
      Array.from({ length: 20 }, (_, i) => `line ${i + 11}`),
    );
    expect(backend.called('read_agent_log').map((c) => c.args)).toContainEqual({ sessionId: 'sess-1', issueId: 'octo/one#6', maxBytes: 16384 });
    const rows = region.querySelectorAll('.progress-item');
    expect(Array.from(rows, (row) => row.textContent)).toEqual(['octo/one#4CrashDone', 'octo/one#5QuestionNeeds input']);

    // The status card keeps its own texts.
    const card = screen.getByRole('region', { name: 'ZUN session' });
    expect(within(card).getByText('1 done · 0 failed · 1 need input')).toBeInTheDocument();
  });

  it.each([
    ['the log cannot be read', () => {
      throw 'No agent log is recorded for this issue.';
    }],
    ['the log is still empty', () => ({ text: '', path: '/data/logs/x.log', size: 0, truncated: false })],
  ])('keeps a clear empty place when %s', async (_name, readLog) => {
    const { backend } = await renderRunning({ backend: { read_agent_log: readLog } });
    await waitFor(() => expect(backend.called('read_agent_log').length).toBeGreaterThan(0));
    expect(within(progressRegion()).getByText('No agent output to show yet.')).toHaveClass('output-tail', 'empty');
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('names the issue from the snapshot while the progress is not known, then shows the time limit and notices', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(NOW);
    let answer = 0;
    await renderApp({
      backend: {
        recover_zun_supervisor: () => runningSnapshot,
        inspect_zun_supervisor: () => runningSnapshot,
        inspect_zun_progress: () => {
          answer += 1;
          if (answer === 1) throw 'Command inspect_zun_progress not found';
          return {
            ...agentProgress,
            issueTitle: null,
            agentTimeLimitSeconds: 1800,
            notice: 'This Mac may go to sleep during the session: no sleep inhibitor is available.',
          };
        },
      },
    });
    const region = await screen.findByRole('region', { name: 'Session progress' });
    // waitFor polls on the (faked) interval: wait for the first read on real timeouts.
    for (let i = 0; i < 1000 && answer < 1; ++i) await act(() => new Promise((settle) => setTimeout(settle, 10)));
    expect(answer).toBe(1);
    expect(within(region).getByRole('heading', { name: 'Slow list' })).toBeInTheDocument();
    expect(region.querySelector('.progress-times')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(within(region).getByRole('heading', { name: 'Slow list' })).toBeInTheDocument();
    expect(within(region).getByText('This issue 3:09 · Session 1:11:52 · Agents stop after 30 min')).toBeInTheDocument();
    expect(within(region).getByText('This Mac may go to sleep during the session: no sleep inhibitor is available.')).toHaveClass(
      'progress-notice',
    );
  });

  it('reads the progress every two seconds only while the session runs', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(NOW);
    let phase = 'idle';
    const { backend } = await renderApp({
      backend: {
        inspect_zun_supervisor: () => (phase === 'running' ? runningSnapshot : snapshot({ phase, items: runningSnapshot.items.slice(0, 2) })),
        inspect_zun_progress: () => agentProgress,
      },
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4_000);
    });
    expect(backend.called('inspect_zun_progress')).toHaveLength(0);

    phase = 'running';
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    await screen.findByRole('region', { name: 'Session progress' });
    const atStart = backend.called('inspect_zun_progress').length;
    expect(atStart).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(backend.called('inspect_zun_progress')).toHaveLength(2);
    // Eight seconds after the fixed time of day.
    expect(within(progressRegion()).getByText('This issue 3:15 · Session 1:11:58')).toBeInTheDocument();

    phase = 'done';
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(screen.queryByRole('region', { name: 'Session progress' })).toBeNull();
    const atEnd = backend.called('inspect_zun_progress').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6_000);
    });
    expect(backend.called('inspect_zun_progress')).toHaveLength(atEnd);
  });
});

describe('the running session, told by the shell', () => {
  it('shows elapsed times in whole minutes while the window is out of focus', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    await renderRunning();
    expect(await within(progressRegion()).findByText('This issue 3 min · Session 1 h 11 min')).toHaveClass('progress-times');
    // Back in focus: seconds again, at once.
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(within(progressRegion()).getByText('This issue 3:07 · Session 1:11:50')).toBeInTheDocument();
  });

  it('reads the progress and the snapshot when the shell tells of a change, not every two seconds', async () => {
    const tell = shellTellsChanges();
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(NOW);
    let progress = agentProgress;
    let current = runningSnapshot;
    const { backend } = await renderApp({
      backend: {
        recover_zun_supervisor: () => runningSnapshot,
        inspect_zun_supervisor: () => current,
        inspect_zun_progress: () => progress,
      },
    });
    const region = await screen.findByRole('region', { name: 'Session progress' });
    await within(region).findByText('Agent working');
    const progressReads = backend.called('inspect_zun_progress').length;
    const snapshotReads = backend.called('inspect_zun_supervisor').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(backend.called('inspect_zun_progress')).toHaveLength(progressReads);
    expect(backend.called('inspect_zun_supervisor')).toHaveLength(snapshotReads);

    progress = { ...agentProgress, step: 'finalising' };
    act(() => tell('progress'));
    expect(await within(region).findByText('Committing and pushing')).toHaveClass('step-chip');

    current = { ...runningSnapshot, phase: 'done', currentIssue: null, message: 'The ZUN session is done.' };
    act(() => tell('supervisor'));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Session progress' })).toBeNull());

    // A change that is lost is made up for on the slow interval.
    current = runningSnapshot;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FALLBACK_POLL_INTERVAL_MS);
    });
    expect(await screen.findByRole('region', { name: 'Session progress' })).toBeInTheDocument();
  });
});

describe('stopping from this Mac', () => {
  it('stops after this issue without asking, and shows the answer', async () => {
    const stopped = { ...runningSnapshot, message: 'Stopping after the current issue at your request.' };
    let stopRequested: string | null = null;
    const { backend } = await renderRunning({
      backend: {
        stop_zun_supervisor: (args) => {
          stopRequested = String(args?.when);
          return stopped;
        },
        inspect_zun_progress: () => ({ ...agentProgress, stopRequested }),
      },
    });
    await userEvent.click(within(progressRegion()).getByRole('button', { name: 'Stop after this issue' }));
    expect(await screen.findByRole('heading', { name: 'Stopping after the current issue at your request.' })).toBeInTheDocument();
    expect(backend.called('stop_zun_supervisor').map((c) => c.args)).toEqual([{ when: 'after-issue' }]);
    expect(shellDouble.confirm).not.toHaveBeenCalled();
    expect(await within(progressRegion()).findByText('The session stops after this issue.')).toBeInTheDocument();
    expect(within(progressRegion()).getByRole('button', { name: 'Stop after this issue' })).toBeDisabled();
    expect(within(progressRegion()).getByRole('button', { name: 'Stop now' })).toBeEnabled();
  });

  it('stops now only after the user agrees', async () => {
    shellDouble.confirm.mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    const { backend } = await renderRunning({ backend: { stop_zun_supervisor: () => runningSnapshot } });
    const stopNow = within(progressRegion()).getByRole('button', { name: 'Stop now' });
    await userEvent.click(stopNow);
    expect(shellDouble.confirm).toHaveBeenCalledWith(STOP_NOW_QUESTION);
    expect(backend.called('stop_zun_supervisor')).toHaveLength(0);
    await userEvent.click(stopNow);
    await waitFor(() => expect(backend.called('stop_zun_supervisor').map((c) => c.args)).toEqual([{ when: 'now' }]));
  });

  it('shows a refused stop in the message line', async () => {
    await renderRunning({
      backend: {
        stop_zun_supervisor: () => {
          throw 'No ZUN session is running on this Mac.';
        },
      },
    });
    await userEvent.click(within(progressRegion()).getByRole('button', { name: 'Stop after this issue' }));
    expect(await screen.findByRole('status')).toHaveTextContent('No ZUN session is running on this Mac.');
  });
});

describe('agent time limit', () => {
  const limitBox = () => screen.getByRole('checkbox', { name: 'Stop an agent after' });
  const minutes = () => screen.getByRole('textbox', { name: 'Minutes' });

  async function goAndAgree() {
    shellDouble.confirm.mockResolvedValue(true);
    await connected();
    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Checking…' })).toBeNull());
  }

  it('is off by default and leaves the start input as it always was', async () => {
    const { backend } = await renderApp();
    expect(limitBox()).not.toBeChecked();
    expect(minutes()).toBeDisabled();
    await goAndAgree();
    const [start] = backend.called('start_zun_supervisor');
    expect(JSON.stringify(start!.args)).toBe(
      JSON.stringify({ input: { sessionId: 'sess-1', agent: 'claude', apiUrl: settings.apiUrl, apiKey: KEY, workspaces: { 'octo/one': '/src/one' } } }),
    );
  });

  it('sends the minutes as seconds and remembers them', async () => {
    const { backend, view } = await renderApp();
    await userEvent.click(limitBox());
    await userEvent.clear(minutes());
    await userEvent.type(minutes(), '45');
    expect(window.localStorage.getItem(AGENT_TIME_LIMIT_KEY)).toBe('45');
    await goAndAgree();
    expect(backend.called('start_zun_supervisor').map((c) => c.args)).toEqual([
      {
        input: {
          sessionId: 'sess-1',
          agent: 'claude',
          apiUrl: settings.apiUrl,
          apiKey: KEY,
          workspaces: { 'octo/one': '/src/one' },
          agentTimeLimitSeconds: 2700,
        },
      },
    ]);
    view.unmount();

    await renderApp();
    expect(limitBox()).toBeChecked();
    expect(minutes()).toHaveValue('45');
    await userEvent.click(limitBox());
    expect(window.localStorage.getItem(AGENT_TIME_LIMIT_KEY)).toBeNull();
  });

  it.each(['0', '2.5', '', '1441'])('refuses %j minutes before asking anything', async (text) => {
    const { backend, service } = await renderApp();
    await userEvent.click(limitBox());
    await userEvent.clear(minutes());
    if (text) await userEvent.type(minutes(), text);
    expect(minutes()).toHaveAttribute('aria-invalid', 'true');
    await connected();
    const checksBefore = backend.called('check_agent').length;
    await goAndAgree();
    expect(goRefusal()).toHaveTextContent(TIME_LIMIT_INVALID);
    expect(backend.called('check_agent')).toHaveLength(checksBefore);
    expect(service.sent('GET', '/v1/github/ready-queue')).toHaveLength(0);
    expect(shellDouble.confirm).not.toHaveBeenCalled();
  });

  it('cannot be changed while a session runs', async () => {
    await renderRunning();
    expect(limitBox()).toBeDisabled();
  });
});

describe('coding client readiness', () => {
  const clients = () => screen.getByRole('group', { name: 'Coding clients on this Mac' });

  it('shows each client ready, or why not with the detail, or why it could not be checked', async () => {
    await renderApp({
      backend: {
        check_agent: (args) => {
          if (args?.agent === 'codex') {
            return { ready: false, message: 'Codex did not answer its help command.', program: '/usr/local/bin/codex', detail: 'error: unknown option --help-all\nUsage: codex' };
          }
          return { ready: true, message: null, program: '/usr/local/bin/claude' };
        },
      },
    });
    const rows = await within(clients()).findAllByRole('listitem');
    await within(rows[1]!).findByText('Not ready');
    expect(within(rows[0]!).getByText('Ready')).toHaveClass('client-status', 'ready');
    expect(within(rows[0]!).getByText('/usr/local/bin/claude')).toHaveClass('client-program');
    expect(within(rows[1]!).getByText('Codex did not answer its help command.')).toHaveClass('client-message');
    expect(rows[1]!.querySelector('.client-detail')?.textContent).toBe('error: unknown option --help-all\nUsage: codex');
  });

  it('checks again on request, and shows a failing check in its row', async () => {
    let calls = 0;
    const { backend } = await renderApp({
      backend: {
        check_agent: () => {
          calls += 1;
          if (calls <= 2) throw 'Git is not available on this Mac.';
          return { ready: true, message: null, program: '/usr/bin/claude' };
        },
      },
    });
    const button = await within(clients()).findByRole('button', { name: 'Check clients again' });
    await waitFor(() => expect(within(clients()).getAllByText('Git is not available on this Mac.')).toHaveLength(2));
    expect(within(clients()).getAllByText('Not checked')).toHaveLength(2);
    await userEvent.click(button);
    await waitFor(() => expect(within(clients()).getAllByText('Ready')).toHaveLength(2));
    expect(backend.called('check_agent').map((c) => c.args?.agent)).toEqual(['claude', 'codex', 'claude', 'codex']);
  });

  it('a client known not to run keeps Go ZUN off, with the reason beside it, and asks nothing of the service', async () => {
    const { backend, service } = await renderApp({
      client: 'codex',
      backend: {
        check_agent: (args) =>
          args?.agent === 'codex'
            ? { ready: false, message: 'Codex is not signed in. Run "codex login" in a terminal, then try again.', program: '/usr/bin/codex' }
            : { ready: true, message: null, program: '/usr/bin/claude' },
      },
    });
    await connected();
    // Signing in checked both clients: Go stays off until Codex is checked again and is ready.
    await waitFor(() => expect(goRefusal()).toHaveTextContent('Codex is not signed in. Run "codex login" in a terminal, then try again.'));
    const go = screen.getByRole('button', { name: 'Go ZUN →' });
    expect(go).toBeDisabled();
    expect(go).toHaveAccessibleDescription('Codex is not signed in. Run "codex login" in a terminal, then try again.');
    // Claude Code is ready: choosing it turns Go on again.
    await userEvent.click(screen.getByRole('button', { name: 'Claude Code' }));
    expect(go).toBeEnabled();
    expect(goRefusal()).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Codex' }));
    expect(go).toBeDisabled();
    expect(backend.called('check_agent').every((c) => c.args?.agent === 'codex' || c.args?.agent === 'claude')).toBe(true);
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
    expect(service.sent('GET', '/v1/github/ready-queue')).toHaveLength(0);
    expect(shellDouble.confirm).not.toHaveBeenCalled();
    expect(backend.called('start_zun_supervisor')).toHaveLength(0);
  });

  it('Go ZUN stops with the failure when the check itself fails', async () => {
    const { service } = await renderApp({
      backend: {
        check_agent: () => {
          throw 'Could not run /usr/bin/claude: Permission denied';
        },
      },
    });
    await connected();
    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    await waitFor(() => expect(goRefusal()).toHaveTextContent('Could not run /usr/bin/claude: Permission denied'));
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
  });
});

describe('confirmations', () => {
  it('Go ZUN asks in the shell dialog', async () => {
    shellDouble.confirm.mockResolvedValue(false);
    const webView = vi.spyOn(window, 'confirm');
    const { service } = await renderApp();
    await connected();
    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    await waitFor(() =>
      expect(shellDouble.confirm).toHaveBeenCalledWith(
        startQuestion('claude', 1, DEFAULT_LIMITS),
      ),
    );
    expect(webView).not.toHaveBeenCalled();
    expect(service.sent('POST', '/v1/zun-sessions')).toHaveLength(0);
  });

  it('signing out while a session runs asks first; declining keeps the account signed in', async () => {
    shellDouble.confirm.mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    await renderRunning({ routes: { 'POST /auth/v1/logout': { status: 204 } } });
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(shellDouble.confirm).toHaveBeenCalledWith(SIGN_OUT_QUESTION);
    expect(screen.getByRole('heading', { level: 1, name: 'ZUN session running' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByRole('button', { name: 'Sign in with GitHub' })).toBeInTheDocument();
  });

  it('signing out with no session running asks nothing', async () => {
    await renderApp({ routes: { 'POST /auth/v1/logout': { status: 204 } } });
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByRole('button', { name: 'Sign in with GitHub' })).toBeInTheDocument();
    expect(shellDouble.confirm).not.toHaveBeenCalled();
  });
});
