// Test doubles: a scripted service behind a stubbed fetch, a scripted back end for the
// shell module, and a stored sign-in session for the real auth client.
import { vi } from 'vitest';
import { settings } from '../../src/settings';
import { IDLE_SNAPSHOT } from '../../src/types';

export interface RecordedRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string | null;
}

export interface Answer {
  status: number;
  json?: unknown;
  text?: string;
}

export type Reply = Answer | ((request: RecordedRequest) => Answer | Promise<Answer>);

/** A promise settled from outside: for answers that arrive when a test says so. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Stubs fetch with a route table keyed by "METHOD /path". Requests to the service API
 * are recorded in `requests`; an unrouted request answers 404.
 */
export function fakeService(routes: Record<string, Reply | Reply[]> = {}) {
  const requests: RecordedRequest[] = [];
  const queues = new Map<string, Reply[]>();
  for (const [route, reply] of Object.entries(routes)) queues.set(route, Array.isArray(reply) ? [...reply] : [reply]);

  const fetchStub = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((value, name) => {
      headers[name] = value;
    });
    const request: RecordedRequest = {
      method: init.method ?? 'GET',
      path: url.pathname + url.search,
      headers,
      body: typeof init.body === 'string' ? init.body : null,
    };
    if (url.origin === new URL(settings.apiUrl).origin) requests.push(request);
    const key = `${request.method} ${url.pathname}`;
    const queue = queues.get(key);
    const reply = queue && (queue.length > 1 ? queue.shift() : queue[0]);
    if (!reply) return new Response(JSON.stringify({ error: { code: 'not_found', message: `No route ${key}` } }), { status: 404 });
    const answer = typeof reply === 'function' ? await reply(request) : reply;
    const body = answer.text ?? (answer.json === undefined ? null : JSON.stringify(answer.json));
    return new Response(answer.status === 204 ? null : body, { status: answer.status });
  });
  vi.stubGlobal('fetch', fetchStub);

  return {
    requests,
    fetch: fetchStub,
    /** Replaces the answers of one route. */
    route(key: string, reply: Reply | Reply[]) {
      queues.set(key, Array.isArray(reply) ? [...reply] : [reply]);
    },
    sent(method: string, pathPrefix: string) {
      return requests.filter((r) => r.method === method && r.path.startsWith(pathPrefix));
    },
  };
}

export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown;

/**
 * A scripted back end: each command answers from its handler; a handler that throws a
 * text makes the command fail with it, as the shell does.
 */
export function fakeBackend(handlers: Record<string, CommandHandler>) {
  const calls: { command: string; args: Record<string, unknown> | undefined }[] = [];
  const invoke = async (command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args });
    const handler = handlers[command];
    if (!handler) throw `Command ${command} not found`;
    return handler(args);
  };
  return {
    calls,
    handlers,
    invoke,
    called(command: string) {
      return calls.filter((call) => call.command === command);
    },
  };
}

export const TEST_USER_EMAIL = 'dev@example.com';

/** Stores a sign-in session the way the auth client persists it. */
export function storeSignInSession(options: { accessToken?: string; providerToken?: string | null } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const session = {
    access_token: options.accessToken ?? 'access-token-1',
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: now + 3600,
    refresh_token: 'refresh-token-1',
    provider_token: options.providerToken === undefined ? 'gho_provider' : options.providerToken,
    user: {
      id: '00000000-0000-4000-8000-000000000001',
      aud: 'authenticated',
      role: 'authenticated',
      email: TEST_USER_EMAIL,
      app_metadata: { provider: 'github' },
      user_metadata: {},
      created_at: '2024-01-01T00:00:00Z',
    },
  };
  window.localStorage.setItem('supabase.auth.token', JSON.stringify(session));
  return session;
}

export const HEALTH_READY = {
  ready: true,
  claudeSkill: true,
  codexSkill: true,
  claudeHooks: true,
  handler: true,
  keyPrefix: 'zun_live_abcd',
  keySource: 'config',
  envKeyShadowsConfig: false,
  artifactVersion: 1,
  bundledArtifactVersion: 1,
  artifactsNewerThanBundled: false,
  artifactsRestoredFromBundle: false,
} as const;

export const HEALTH_NO_KEY = { ...HEALTH_READY, ready: false, keyPrefix: null, keySource: 'none' } as const;

export function snapshot(overrides: Record<string, unknown> = {}) {
  return {
    ...IDLE_SNAPSHOT,
    ...overrides,
  };
}

/** Makes the page see `platform` as the web view's platform ("MacIntel", "Linux x86_64"). */
export function setPlatform(platform: string): void {
  Object.defineProperty(window.navigator, 'platform', { value: platform, configurable: true });
}
