// What this Mac and the account hold of the agent connection: the local installation's
// health, the account's active key prefix and the prefix already warned about.
import { useCallback, useMemo, useRef, useState } from 'react';
import { loadActiveKeyPrefix } from './api';
import { useLatest } from './hooks';
import { invoke } from './shell';
import { errorText, type IntegrationHealth } from './types';

/** Changes to the state, for the key actions; the same object for the life of the view. */
export interface IntegrationWriter {
  /** The warned prefix as of now, for a press that follows a refresh before a render. */
  warnedNow(): string | null;
  setHealth(next: IntegrationHealth | null): void;
  setActivePrefix(prefix: string | null): void;
  setWarned(prefix: string | null): void;
  setSetupError(text: string | null): void;
  /** Keeps a refresh still under way from applying its answers. */
  invalidate(): void;
}

export interface IntegrationState {
  health: IntegrationHealth | null;
  activePrefix: string | null;
  warnedPrefix: string | null;
  setupError: string | null;
  writer: IntegrationWriter;
  /** Reads both again; `fail` shows a failure to read the account's key. */
  refresh(): Promise<void>;
  /** Forgets everything known about the signed-in account (sign-out). */
  reset(): void;
}

export function useIntegrationState(fail: (failure: unknown) => void): IntegrationState {
  const [health, setHealthState] = useState<IntegrationHealth | null>(null);
  const [activePrefix, setActivePrefix] = useState<string | null>(null);
  const [warnedPrefix, setWarnedState] = useState<string | null>(null);
  const [setupError, setSetupError] = useState<string | null>(null);

  const warnedRef = useRef<string | null>(null);
  const setWarned = useCallback((prefix: string | null) => {
    warnedRef.current = prefix;
    setWarnedState(prefix);
  }, []);
  const warnedNow = useCallback(() => warnedRef.current, []);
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

  const writer = useMemo(
    () => ({ warnedNow, setHealth, setActivePrefix, setWarned, setSetupError, invalidate: latest.invalidate }),
    [warnedNow, setHealth, setWarned, latest],
  );

  return { health, activePrefix, warnedPrefix, setupError, writer, refresh, reset };
}
