// Records exchanged with the back end through its commands.

export type Client = 'claude' | 'codex';

export type Phase = 'idle' | 'running' | 'done' | 'stopped' | 'failed';

export type SessionItemStatus = 'running' | 'done' | 'failed' | 'needs_input';

export interface SessionItem {
  issueId: string;
  title: string;
  status: SessionItemStatus;
  issueUrl: string;
  pullRequestUrl: string | null;
}

export interface SupervisorSnapshot {
  phase: Phase;
  sessionId: string | null;
  currentIssue: string | null;
  completedCount: number;
  failedCount: number;
  needsInputCount: number;
  message: string | null;
  items: SessionItem[];
}

export const IDLE_SNAPSHOT: SupervisorSnapshot = {
  phase: 'idle',
  sessionId: null,
  currentIssue: null,
  completedCount: 0,
  failedCount: 0,
  needsInputCount: 0,
  message: null,
  items: [],
};

export type KeySource = 'none' | 'config' | 'environment';

export interface IntegrationHealth {
  ready: boolean;
  claudeSkill: boolean;
  codexSkill: boolean;
  claudeHooks: boolean;
  handler: boolean;
  keyPrefix: string | null;
  keySource: KeySource;
  envKeyShadowsConfig: boolean;
  artifactVersion: number;
  bundledArtifactVersion: number;
  artifactsNewerThanBundled: boolean;
  artifactsRestoredFromBundle: boolean;
}

/** The start command's input. */
export interface StartSupervisorInput {
  sessionId: string;
  agent: Client;
  apiUrl: string;
  apiKey: string;
  workspaces: Record<string, string>;
  /** Ends an agent still running after this many seconds; absent: no limit. */
  agentTimeLimitSeconds?: number;
  /** Repository full name to the check command run after an agent's DONE; absent: none. */
  checks?: Record<string, string>;
  /** Stops the session after the issue that reaches it; absent: no budget. */
  budget?: { tokens: number } | { usd: number };
  /** How long, in minutes, one outage of the service may last before the session fails; absent: 30. */
  serviceWaitMinutes?: number;
  /** How long, in hours, one issue may wait in all for its agent's usage limit to reset; absent: 12. */
  limitWaitHours?: number;
  /** Continues the answered issues, then ends without claiming; absent: continues them first, then claims. */
  answeredOnly?: boolean;
}

export function clientLabel(client: Client): string {
  return client === 'claude' ? 'Claude Code' : 'Codex';
}

export function isFinished(phase: Phase): boolean {
  return phase === 'done' || phase === 'failed' || phase === 'stopped';
}

export function itemStatusLabel(status: string): string {
  if (status === 'needs_input') return 'Needs input';
  return status.charAt(0).toUpperCase() + status.slice(1);
}

/** Message text for a failure: an error's message, a text as it is, else a fallback. */
export function errorText(failure: unknown, fallback = 'Something went wrong.'): string {
  if (failure instanceof Error) return failure.message || fallback;
  if (typeof failure === 'string') return failure || fallback;
  if (failure && typeof failure === 'object' && 'message' in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return fallback;
}
