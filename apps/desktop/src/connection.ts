// State and actions of the agent connection panel.
import { useMemo } from 'react';
import { useIntegrationState } from './integration';
import { SHELL_NOTE, SHELL_WARNING, useKeyActions } from './keyActions';
import type { IntegrationHealth } from './types';
import { here } from './platform';

export { SHELL_NOTE, SHELL_WARNING };

export interface ConnectionState {
  health: IntegrationHealth | null;
  activePrefix: string | null;
  warnedPrefix: string | null;
  busy: boolean;
  setupError: string | null;
}

export interface Connection extends ConnectionState {
  connected: boolean;
  /** The foreign-key notice, when this Mac does not hold the account's active key. */
  foreignKeyNotice: string | null;
  refresh(): Promise<void>;
  /** Forgets everything known about the signed-in account (sign-out). */
  reset(): void;
  enable(): Promise<void>;
  replace(): Promise<void>;
  revoke(): Promise<void>;
  sendAnotherTest(): Promise<void>;
}

export function isConnected(health: IntegrationHealth | null, activePrefix: string | null): boolean {
  return !!health && health.ready && health.keyPrefix !== null && health.keyPrefix === activePrefix;
}

export function foreignKeyNotice(health: IntegrationHealth | null, activePrefix: string | null): string | null {
  if (!health || activePrefix === null || health.keyPrefix === activePrefix) return null;
  return here(`This Mac does not hold the key currently in use (${activePrefix}…). Connecting it revokes that one key and issues a replacement, so agents still using it stop reporting. ${SHELL_WARNING}`);
}

/**
 * The connection state of the main screen. `setMessage` is the screen's message line;
 * `fail` shows a failure there.
 */
export function useConnection(setMessage: (message: string | null) => void, fail: (failure: unknown) => void): Connection {
  const { health, activePrefix, warnedPrefix, setupError, writer, refresh, reset } = useIntegrationState(fail);
  const { busy, enable, replace, revoke, sendAnotherTest } = useKeyActions(writer, setMessage, fail);

  return useMemo(
    () => ({
      health,
      activePrefix,
      warnedPrefix,
      busy,
      setupError,
      connected: isConnected(health, activePrefix),
      foreignKeyNotice: foreignKeyNotice(health, activePrefix),
      refresh,
      reset,
      enable,
      replace,
      revoke,
      sendAnotherTest,
    }),
    [health, activePrefix, warnedPrefix, busy, setupError, refresh, reset, enable, replace, revoke, sendAnotherTest],
  );
}
