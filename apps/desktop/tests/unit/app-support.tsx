// Rendering the main view against a scripted back end and a scripted service.
import { render, screen } from '@testing-library/react';
import { shellDouble } from './shell-double';
import { App } from '../../src/App';
import { PREFERRED_CLIENT_KEY, WORKSPACES_KEY } from '../../src/storage';
import {
  HEALTH_READY,
  fakeBackend,
  fakeService,
  snapshot,
  storeSignInSession,
  type CommandHandler,
  type Reply,
} from './support';

export const KEY = 'zun_live_abcdefghijklmnop';
export const PREFIX = 'zun_live_abcd';

export const IDLE_PROGRESS = {
  sessionId: null,
  step: null,
  issueId: null,
  issueTitle: null,
  issueStartedAt: null,
  sessionStartedAt: null,
  agentTimeLimitSeconds: null,
  stopRequested: null,
  notice: null,
};

export { shellDouble };

export const oldestIssue = {
  number: 4,
  title: 'Crash when the list is empty',
  issue_id: 'octo/one#4',
  url: 'https://github.com/octo/one/issues/4',
  body: 'It crashes.',
  created_at: '2025-01-01T00:00:00Z',
  ready_for_agent: true,
};

export function baseBackend(): Record<string, CommandHandler> {
  return {
    inspect_agent_integration: () => HEALTH_READY,
    read_agent_key: () => KEY,
    recover_zun_supervisor: () => snapshot(),
    inspect_zun_supervisor: () => snapshot(),
    repo_remote: (args) => {
      const remotes: Record<string, string> = {
        '/src/one': 'git@github.com:octo/one.git',
        '/src/two': 'https://github.com/octo/two',
      };
      const remote = remotes[String(args?.path)];
      if (!remote) throw 'That checkout folder no longer exists.';
      return remote;
    },
    start_zun_supervisor: () => snapshot({ phase: 'running', sessionId: 'sess-1', message: 'Starting Claude Code…' }),
    check_agent: (args) => ({ ready: true, message: null, program: `/usr/local/bin/${String(args?.agent)}` }),
    inspect_zun_progress: () => IDLE_PROGRESS,
    read_agent_log: () => {
      throw 'No agent log is recorded for this issue.';
    },
    list_zun_answers: () => ({ answers: [] }),
  };
}

export function baseRoutes(): Record<string, Reply | Reply[]> {
  return {
    'PUT /v1/github/token': { status: 204 },
    'GET /v1/keys': { status: 200, json: { prefix: PREFIX } },
    'GET /v1/watched-repos': { status: 200, json: { repos: ['octo/one'] } },
    'GET /v1/github/ready-queue': { status: 200, json: { count: 1, repos: ['octo/one'], oldest: oldestIssue } },
    'POST /v1/zun-sessions': { status: 201, json: { id: 'sess-1', agent: 'claude', status: 'running' } },
    'POST /v1/zun-sessions/sess-1/cancel': { status: 200, json: { id: 'sess-1', status: 'cancelled' } },
    'POST /v1/test-run': { status: 201, json: { ok: true } },
  };
}

export interface MainOptions {
  backend?: Record<string, CommandHandler>;
  routes?: Record<string, Reply | Reply[]>;
  workspaces?: Record<string, string> | null;
  client?: string;
  signedIn?: boolean;
}

/** Renders App signed in (by default) and waits for the main screen. */
export async function renderApp(options: MainOptions = {}) {
  const backend = fakeBackend({ ...baseBackend(), ...options.backend });
  shellDouble.invoke.mockImplementation(backend.invoke);
  const service = fakeService({ ...baseRoutes(), ...options.routes });
  const workspaces = options.workspaces === undefined ? { 'octo/one': '/src/one' } : options.workspaces;
  if (workspaces) window.localStorage.setItem(WORKSPACES_KEY, JSON.stringify(workspaces));
  if (options.client) window.localStorage.setItem(PREFERRED_CLIENT_KEY, options.client);
  if (options.signedIn !== false) storeSignInSession();
  const view = render(<App />);
  if (options.signedIn !== false) await screen.findByText('Ready to go ZUN?');
  else await screen.findByText('Sign in with GitHub');
  return { backend, service, view };
}

/** Waits until the connection panel reports "Ready". */
export async function connected() {
  await screen.findByText('Ready', { selector: '.setup-status' });
}

/** The text beside the main button that says why Go ZUN started nothing; null when there is none. */
export function goRefusal(): HTMLElement | null {
  const go = screen.getByRole('button', { name: /^(Go ZUN →|Checking…|ZUN ON)$/ });
  const id = go.getAttribute('aria-describedby');
  return id === null ? null : document.getElementById(id);
}

/** The limits the question before a start lists when none was changed. */
export const DEFAULT_LIMITS = [
  'Agent time limit: none',
  'Session budget: none',
  'Usage-limit wait: up to 12 h',
  'Wait for zun.velto: up to 30 min',
];
