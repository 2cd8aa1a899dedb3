// State and actions of the agent connection panel.
import { useCallback, useMemo, useRef, useState } from 'react';
import { issueKey, loadActiveKeyPrefix, revokeKey, sendTestRun, type IssuedKey } from './api';
import { useLatest } from './hooks';
import { confirm, invoke } from './shell';
import { errorText, type IntegrationHealth } from './types';

export const SHELL_WARNING =
  'If ZUN_KEY is exported in your shell profile, remove it or update it to the new key first: agents prefer that export over the key installed here, and this app cannot see it unless it was itself opened from a terminal.';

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
  return `This Mac does not hold the key currently in use (${activePrefix}…). Connecting it revokes that one key and issues a replacement, so agents still using it stop reporting. ${SHELL_WARNING}`;
}

/**
 * The connection state of the main screen. `setMessage` is the screen's message line;
 * `fail` shows a failure there.
 */
export function useConnection(setMessage: (message: string | null) => void, fail: (failure: unknown) => void): Connection {
  const [health, setHealthState] = useState<IntegrationHealth | null>(null);
  const [activePrefix, setActivePrefix] = useState<string | null>(null);
  const [warnedPrefix, setWarnedState] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [setupError, setSetupError] = useState<string | null>(null);

  // The warned prefix is read by a press that may follow a refresh before a render.
  const warnedRef = useRef<string | null>(null);
  const setWarned = useCallback((prefix: string | null) => {
    warnedRef.current = prefix;
    setWarnedState(prefix);
  }, []);
  const setHealth = useCallback((next: IntegrationHealth | null) => setHealthState(next), []);

  // A refresh applies its answers only while no newer refresh, key action or reset began.
  const latest = useLatest();

  const refresh = useCallback(async () => {
    const ticket = latest.next();
    try {
      const inspected = await invoke<IntegrationHealth>('inspect_agent_integration');
      if (!latest.isLatest(ticket)) return;
      setHealth(inspected);
      setSetupError(null);
    } catch (failure) {
      if (!latest.isLatest(ticket)) return;
      setHealth(null);
      setSetupError(errorText(failure));
    }
    try {
      const prefix = await loadActiveKeyPrefix();
      if (!latest.isLatest(ticket)) return;
      setActivePrefix(prefix);
      setWarned(prefix);
    } catch (failure) {
      if (latest.isLatest(ticket)) fail(failure);
    }
  }, [fail, latest, setHealth, setWarned]);

  const reset = useCallback(() => {
    latest.invalidate();
    setHealth(null);
    setActivePrefix(null);
    setWarned(null);
    setSetupError(null);
  }, [latest, setHealth, setWarned]);

  const keyAction = useCallback(
    async (action: () => Promise<void>) => {
      latest.invalidate();
      setBusy(true);
      setMessage(null);
      try {
        await action();
      } catch (failure) {
        fail(failure);
      } finally {
        setBusy(false);
      }
    },
    [fail, latest, setMessage],
  );

  const enable = useCallback(
    () =>
      keyAction(async () => {
        const installed = await invoke<IntegrationHealth>('install_agent_integration', { key: null });
        setHealth(installed);
        setSetupError(null);

        const active = await loadActiveKeyPrefix();
        setActivePrefix(active);

        const needsKey = installed.keyPrefix === null || installed.keyPrefix !== active;
        if (needsKey && active !== null && warnedRef.current !== active) {
          setWarned(active);
          setMessage(
            `A key issued elsewhere (${active}…) is currently active. Connecting this Mac revokes it. ${SHELL_WARNING} Press Enable again to replace it.`,
          );
          return;
        }

        let current = installed;
        let issued: IssuedKey | null = null;
        if (needsKey) {
          issued = await issueKey();
          setActivePrefix(issued.prefix);
          current = await invoke<IntegrationHealth>('install_agent_integration', { key: issued.key });
          setHealth(current);
        }
        setActivePrefix(issued ? issued.prefix : active);
        setWarned(null);

        if (issued) {
          try {
            await sendTestRun(issued.key);
          } catch {
            setMessage(
              `zun.velto is connected, but the test run could not be sent. Use Send another test below to retry with the installed reporting key. ${SHELL_WARNING}`,
            );
            return;
          }
        }

        if (current.envKeyShadowsConfig) {
          setMessage(
            `zun.velto is connected, but ZUN_KEY exported in your shell still overrides the key installed here, so agents keep sending ${current.keyPrefix ?? ''}… instead. Unset it, or set it to the new key.`,
          );
        } else if (issued) {
          setMessage(
            `zun.velto is connected and a test run was sent—check your phone. Claude Code or Codex may need a restart. ${SHELL_WARNING}`,
          );
        } else {
          setMessage('zun.velto is connected. Claude Code or Codex may need a restart.');
        }
      }),
    [keyAction, setHealth, setMessage, setWarned],
  );

  const replace = useCallback(async () => {
    const confirmed = await confirm(
      `Replace the one reporting key for your account? Agents on other Macs and generic integrations using the current key will stop reporting. ${SHELL_WARNING}`,
    );
    if (!confirmed) return;
    await keyAction(async () => {
      const issued = await issueKey();
      setActivePrefix(issued.prefix);
      setHealth(await invoke<IntegrationHealth>('install_agent_integration', { key: issued.key }));
      setWarned(null);
      try {
        await sendTestRun(issued.key);
        setMessage(`The reporting key was replaced and a test run was sent—check your phone. ${SHELL_WARNING}`);
      } catch {
        setMessage(
          `The reporting key was replaced, but the test run could not be sent. Use Send another test below to retry with the installed reporting key. ${SHELL_WARNING}`,
        );
      }
    });
  }, [keyAction, setHealth, setMessage, setWarned]);

  const revoke = useCallback(async () => {
    const confirmed = await confirm(
      'Revoke the reporting key for your whole account? Every agent and integration using it will stop reporting until you enable zun.velto again.',
    );
    if (!confirmed) return;
    await keyAction(async () => {
      await revokeKey();
      setActivePrefix(null);
      setWarned(null);
      let removed: IntegrationHealth;
      try {
        removed = await invoke<IntegrationHealth>('remove_agent_key');
      } catch (failure) {
        setMessage(`The account key is revoked, but its dead local copy could not be removed: ${errorText(failure)}`);
        return;
      }
      setHealth(removed);
      setMessage(
        removed.keySource === 'environment'
          ? 'The account key is revoked and the installed copy was removed. ZUN_KEY is still exported in this app’s environment, but that revoked value can no longer report.'
          : 'The reporting key was revoked and removed from this Mac. Skills and hooks remain installed for a later reconnect.',
      );
    });
  }, [keyAction, setHealth, setMessage, setWarned]);

  const sendAnotherTest = useCallback(
    () =>
      keyAction(async () => {
        const key = await invoke<string | null>('read_agent_key');
        if (!key) throw new Error('No reporting key is installed on this Mac.');
        await sendTestRun(key);
        setMessage('Test run sent—check your phone.');
      }),
    [keyAction, setMessage],
  );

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
