// What the front end keeps in the web view's local storage.
import type { Client } from './types';

export const PREFERRED_CLIENT_KEY = 'zun.velto.preferred-client';
export const WORKSPACES_KEY = 'zun.velto.workspaces';
export const AGENT_TIME_LIMIT_KEY = 'zun.velto.agent-time-limit';

/** The longest agent time limit offered, in minutes (one day). */
export const MAX_AGENT_MINUTES = 1440;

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
 * A saved map of text values. Anything but a JSON object reads as the empty map;
 * entries whose value is not text are dropped.
 */
export function readTextMap(key: string): Record<string, string> {
  const raw = read(key);
  if (raw === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const map: Record<string, string> = {};
  for (const [name, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (typeof value === 'string') map[name] = value;
  }
  return map;
}

/** The map of repository full names to checkout folders (see readTextMap). */
export function readWorkspaces(): Workspaces {
  return readTextMap(WORKSPACES_KEY);
}

export function writeWorkspaces(workspaces: Workspaces): void {
  window.localStorage.setItem(WORKSPACES_KEY, JSON.stringify(workspaces));
}

/** Whole minutes from 1 to MAX_AGENT_MINUTES written as digits ("030" reads as 30), else null. */
export function parseAgentMinutes(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const minutes = Number(text);
  return minutes >= 1 && minutes <= MAX_AGENT_MINUTES ? minutes : null;
}

/** The agent time limit in minutes, or null when it is off (no entry, or anything unreadable). */
export function readAgentTimeLimit(): number | null {
  const raw = read(AGENT_TIME_LIMIT_KEY);
  return raw === null ? null : parseAgentMinutes(raw);
}

/** Saves the limit in minutes; null turns it off and removes the entry. */
export function writeAgentTimeLimit(minutes: number | null): void {
  if (minutes === null) window.localStorage.removeItem(AGENT_TIME_LIMIT_KEY);
  else window.localStorage.setItem(AGENT_TIME_LIMIT_KEY, String(minutes));
}
