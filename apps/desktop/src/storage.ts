// What the front end keeps in the web view's local storage.
import type { Client } from './types';

export const PREFERRED_CLIENT_KEY = 'zun.velto.preferred-client';
export const WORKSPACES_KEY = 'zun.velto.workspaces';

export type Workspaces = Record<string, string>;

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Exactly "codex" reads as "codex"; anything else, or nothing, reads as "claude". */
export function readPreferredClient(): Client {
  return read(PREFERRED_CLIENT_KEY) === 'codex' ? 'codex' : 'claude';
}

export function writePreferredClient(client: Client): void {
  window.localStorage.setItem(PREFERRED_CLIENT_KEY, client);
}

/**
 * The map of repository full names to checkout folders. Anything but a JSON object
 * reads as the empty map; entries whose value is not text are dropped.
 */
export function readWorkspaces(): Workspaces {
  const raw = read(WORKSPACES_KEY);
  if (raw === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const workspaces: Workspaces = {};
  for (const [name, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (typeof value === 'string') workspaces[name] = value;
  }
  return workspaces;
}

export function writeWorkspaces(workspaces: Workspaces): void {
  window.localStorage.setItem(WORKSPACES_KEY, JSON.stringify(workspaces));
}
