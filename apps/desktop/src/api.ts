// Every direct request of the front end to the zun.velto service goes through
// apiRequest; the endpoint functions below map the service's records.
import type { Session } from '@supabase/auth-js';
import { currentAccessToken } from './auth';
import { settings } from './settings';
import type { Client } from './types';

export const REQUEST_TIMEOUT_MS = 15_000;

export class ApiError extends Error {
  override readonly name = 'ApiError';
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

export interface RequestOptions {
  method?: string;
  /** JSON text. */
  body?: string;
  headers?: Record<string, string>;
}

type Json = unknown;

function errorField(body: Json, field: 'code' | 'message'): string | null {
  if (!body || typeof body !== 'object') return null;
  const error = (body as { error?: unknown }).error;
  if (!error || typeof error !== 'object') return null;
  const value = (error as Record<string, unknown>)[field];
  return typeof value === 'string' ? value : null;
}

/**
 * Sends one request to the service API. The bearer is `token` when given, else the
 * access token of the current sign-in session. Resolves with the parsed answer, or
 * undefined for 204; rejects with ApiError.
 */
export async function apiRequest(
  path: string,
  options: RequestOptions = {},
  token?: string,
): Promise<Json | undefined> {
  const bearer = token !== undefined ? token : await currentAccessToken();
  if (!bearer) throw new ApiError(401, 'no_session', 'You are signed out.');

  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const headers: Record<string, string> = { Authorization: `Bearer ${bearer}` };
    if (options.body !== undefined) headers['Content-Type'] = 'application/json';
    Object.assign(headers, options.headers);

    let response: Response;
    let text: string;
    try {
      response = await fetch(`${settings.apiUrl}${path}`, {
        method: options.method ?? 'GET',
        headers,
        body: options.body,
        signal: controller.signal,
      });
      if (response.status === 204) return undefined;
      text = await response.text();
    } catch {
      throw new ApiError(0, 'network', 'Could not reach zun.velto.');
    }

    let body: Json = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
    if (response.status < 200 || response.status > 299) {
      throw new ApiError(
        response.status,
        errorField(body, 'code') ?? 'error',
        errorField(body, 'message') ?? `Request failed (${response.status}).`,
      );
    }
    return body;
  } finally {
    clearTimeout(timer);
  }
}

// Records, renamed from the service's snake_case.

export interface Issue {
  number: number;
  title: string;
  issueId: string;
  url: string;
  body: string;
  createdAt: string;
  readyForAgent: boolean;
}

export interface ZunSession {
  id: string;
  agent: string;
  status: string;
  currentRunId: string | null;
  completedCount: number;
  failedCount: number;
  needsInputCount: number;
  stopRequestedAt: string | null;
  startedAt: string | null;
  updatedAt: string | null;
  finishedAt: string | null;
}

export interface ReadyQueue {
  count: number;
  repos: string[];
  oldest: Issue | null;
}

export interface IssuedKey {
  key: string;
  prefix: string;
}

type Wire = Record<string, unknown>;

function asObject(value: Json): Wire | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Wire) : null;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function optionalText(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

export function mapIssue(wire: Wire): Issue {
  return {
    number: count(wire.number),
    title: text(wire.title),
    issueId: text(wire.issue_id),
    url: text(wire.url),
    body: text(wire.body),
    createdAt: text(wire.created_at),
    readyForAgent: wire.ready_for_agent === true,
  };
}

export function mapZunSession(value: Json): ZunSession {
  const wire = asObject(value);
  if (!wire || typeof wire.id !== 'string' || wire.id === '') {
    throw new Error('zun.velto did not return a ZUN session.');
  }
  return {
    id: wire.id,
    agent: text(wire.agent),
    status: text(wire.status),
    currentRunId: optionalText(wire.current_run_id),
    completedCount: count(wire.completed_count),
    failedCount: count(wire.failed_count),
    needsInputCount: count(wire.needs_input_count),
    stopRequestedAt: optionalText(wire.stop_requested_at),
    startedAt: optionalText(wire.started_at),
    updatedAt: optionalText(wire.updated_at),
    finishedAt: optionalText(wire.finished_at),
  };
}

export function mapReadyQueue(value: Json): ReadyQueue {
  const wire = asObject(value) ?? {};
  const oldest = asObject(wire.oldest ?? null);
  return { count: count(wire.count), repos: textList(wire.repos), oldest: oldest ? mapIssue(oldest) : null };
}

// Endpoints.

/** Stores the session's GitHub provider token at the service; no token, no request. */
export async function storeGithubToken(session: Session): Promise<void> {
  const token = session.provider_token;
  if (!token) return;
  await apiRequest('/v1/github/token', { method: 'PUT', body: JSON.stringify({ token }) });
}

export async function loadWatchedRepos(): Promise<string[]> {
  return textList(asObject((await apiRequest('/v1/watched-repos')) ?? null)?.repos);
}

/** The prefix of the account's active reporting key, or null when there is none. */
export async function loadActiveKeyPrefix(): Promise<string | null> {
  const prefix = asObject((await apiRequest('/v1/keys')) ?? null)?.prefix;
  return typeof prefix === 'string' && prefix !== '' ? prefix : null;
}

/** Issues a new reporting key; the account's previous key stops working. */
export async function issueKey(): Promise<IssuedKey> {
  const wire = asObject((await apiRequest('/v1/keys', { method: 'POST' })) ?? null);
  if (!wire || typeof wire.key !== 'string' || wire.key === '' || typeof wire.prefix !== 'string') {
    throw new Error('zun.velto did not issue a reporting key.');
  }
  return { key: wire.key, prefix: wire.prefix };
}

export async function revokeKey(): Promise<void> {
  await apiRequest('/v1/keys', { method: 'DELETE' });
}

/** Sends a test run authorised with the reporting key itself. */
export async function sendTestRun(key: string): Promise<void> {
  await apiRequest('/v1/test-run', { method: 'POST' }, key);
}

export async function loadReadyQueue(): Promise<ReadyQueue> {
  return mapReadyQueue((await apiRequest('/v1/github/ready-queue')) ?? null);
}

export async function createZunSession(agent: Client): Promise<ZunSession> {
  return mapZunSession(
    (await apiRequest('/v1/zun-sessions', { method: 'POST', body: JSON.stringify({ agent }) })) ?? null,
  );
}

export async function cancelZunSession(id: string): Promise<void> {
  await apiRequest(`/v1/zun-sessions/${encodeURIComponent(id)}/cancel`, { method: 'POST' });
}
