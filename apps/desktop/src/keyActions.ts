// The reporting key's actions in the connection panel: connect this Mac, replace,
// revoke, send another test run. Each says how it went on the screen's message line.
import { useCallback, useMemo, useState } from 'react';
import { issueKey, loadActiveKeyPrefix, revokeKey, sendTestRun, type IssuedKey } from './api';
import { whileBusy } from './hooks';
import type { IntegrationWriter } from './integration';
import { confirm, invoke } from './shell';
import { errorText, type IntegrationHealth } from './types';
import { here } from './platform';

/** The one line about ZUN_KEY after a key was installed. */
export const SHELL_NOTE = 'If your shell profile exports ZUN_KEY, set it to the new key.';

export const SHELL_WARNING =
  'If ZUN_KEY is exported in your shell profile, remove it or update it to the new key first: agents prefer that export over the key installed here, and this app cannot see it unless it was itself opened from a terminal.';

export interface KeyActions {
  busy: boolean;
  enable(): Promise<void>;
  replace(): Promise<void>;
  revoke(): Promise<void>;
  sendAnotherTest(): Promise<void>;
}

type SetMessage = (message: string | null) => void;

function installKey(key: string | null): Promise<IntegrationHealth> {
  return invoke<IntegrationHealth>('install_agent_integration', { key });
}

// Installs the skills and hooks and, unless this Mac already holds the account's active
// key, a fresh key; a key issued elsewhere is replaced only on the second press.
async function connectThisMac(state: IntegrationWriter, setMessage: SetMessage): Promise<void> {
  const installed = await installKey(null);
  state.setHealth(installed);
  state.setSetupError(null);

  const active = await loadActiveKeyPrefix();
  state.setActivePrefix(active);

  const needsKey = installed.keyPrefix === null || installed.keyPrefix !== active;
  if (needsKey && active !== null && state.warnedNow() !== active) {
    state.setWarned(active);
    setMessage(
      here(`A key issued elsewhere (${active}…) is currently active. Connecting this Mac revokes it. ${SHELL_WARNING} Press Enable again to replace it.`),
    );
    return;
  }

  let current = installed;
  let issued: IssuedKey | null = null;
  if (needsKey) {
    issued = await issueKey();
    state.setActivePrefix(issued.prefix);
    current = await installKey(issued.key);
    state.setHealth(current);
  }
  state.setActivePrefix(issued ? issued.prefix : active);
  state.setWarned(null);

  if (issued) {
    try {
      await sendTestRun(issued.key);
    } catch {
      setMessage(
        `zun.velto is connected, but the test run could not be sent. Use Send another test below to retry with the installed reporting key. ${SHELL_NOTE}`,
      );
      return;
    }
  }
  setMessage(connectedText(current, issued !== null));
}

function connectedText(current: IntegrationHealth, issued: boolean): string {
  if (current.envKeyShadowsConfig) {
    return `zun.velto is connected, but ZUN_KEY exported in your shell still overrides the key installed here, so agents keep sending ${current.keyPrefix ?? ''}… instead. Unset it, or set it to the new key.`;
  }
  if (issued) {
    return `zun.velto is connected and a test run was sent—check your phone. Claude Code or Codex may need a restart. ${SHELL_NOTE}`;
  }
  return 'zun.velto is connected. Claude Code or Codex may need a restart.';
}

async function replaceKey(state: IntegrationWriter, setMessage: SetMessage): Promise<void> {
  const issued = await issueKey();
  state.setActivePrefix(issued.prefix);
  state.setHealth(await installKey(issued.key));
  state.setWarned(null);
  try {
    await sendTestRun(issued.key);
    setMessage(`The reporting key was replaced and a test run was sent—check your phone. ${SHELL_WARNING}`);
  } catch {
    setMessage(
      `The reporting key was replaced, but the test run could not be sent. Use Send another test below to retry with the installed reporting key. ${SHELL_WARNING}`,
    );
  }
}

async function revokeAndRemoveKey(state: IntegrationWriter, setMessage: SetMessage): Promise<void> {
  await revokeKey();
  state.setActivePrefix(null);
  state.setWarned(null);
  let removed: IntegrationHealth;
  try {
    removed = await invoke<IntegrationHealth>('remove_agent_key');
  } catch (failure) {
    setMessage(`The account key is revoked, but its dead local copy could not be removed: ${errorText(failure)}`);
    return;
  }
  state.setHealth(removed);
  setMessage(
    removed.keySource === 'environment'
      ? 'The account key is revoked and the installed copy was removed. ZUN_KEY is still exported in this app’s environment, but that revoked value can no longer report.'
      : here('The reporting key was revoked and removed from this Mac. Skills and hooks remain installed for a later reconnect.'),
  );
}

async function sendTestWithInstalledKey(setMessage: SetMessage): Promise<void> {
  const key = await invoke<string | null>('read_agent_key');
  if (!key) throw new Error(here('No reporting key is installed on this Mac.'));
  await sendTestRun(key);
  setMessage('Test run sent—check your phone.');
}

/**
 * The key actions, changing the connection state through `state`. `setMessage` is the screen's message line; `fail` shows a
 * failure there. One action runs at a time (`busy`), and none lets an earlier refresh
 * overwrite what it did.
 */
export function useKeyActions(state: IntegrationWriter, setMessage: SetMessage, fail: (failure: unknown) => void): KeyActions {
  const [busy, setBusy] = useState(false);
  const { invalidate } = state;

  const keyAction = useCallback(
    async (action: () => Promise<void>) => {
      invalidate();
      setMessage(null);
      await whileBusy(setBusy, fail, action);
    },
    [fail, invalidate, setMessage],
  );

  const enable = useCallback(() => keyAction(() => connectThisMac(state, setMessage)), [keyAction, state, setMessage]);

  const replace = useCallback(async () => {
    const confirmed = await confirm(
      `Replace the one reporting key for your account? Agents on other Macs and generic integrations using the current key will stop reporting. ${SHELL_WARNING}`,
    );
    if (!confirmed) return;
    await keyAction(() => replaceKey(state, setMessage));
  }, [keyAction, state, setMessage]);

  const revoke = useCallback(async () => {
    const confirmed = await confirm(
      'Revoke the reporting key for your whole account? Every agent and integration using it will stop reporting until you enable zun.velto again.',
    );
    if (!confirmed) return;
    await keyAction(() => revokeAndRemoveKey(state, setMessage));
  }, [keyAction, state, setMessage]);

  const sendAnotherTest = useCallback(() => keyAction(() => sendTestWithInstalledKey(setMessage)), [keyAction, setMessage]);

  return useMemo(
    () => ({ busy, enable, replace, revoke, sendAnotherTest }),
    [busy, enable, replace, revoke, sendAnotherTest],
  );
}
