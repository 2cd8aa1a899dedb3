// Whether each coding client can run on this Mac, as `check_agent` answers it.
import { useCallback, useMemo, useRef, useState } from 'react';
import { checkAgent, type AgentReadiness } from './control';
import { clientLabel, errorText, type Client } from './types';
import { here } from './platform';

export const CLIENTS: readonly Client[] = ['claude', 'codex'];

export type ReadinessEntry =
  | { state: 'checking' }
  | { state: 'known'; result: AgentReadiness }
  | { state: 'failed'; error: string };

export interface Readiness {
  entries: Record<Client, ReadinessEntry | null>;
  checking: boolean;
  /** Checks one client and shows the answer; rejects when the check itself fails. */
  check(agent: Client): Promise<AgentReadiness>;
  /** Checks both clients; failures are shown per client. */
  checkAll(): void;
}

/** The text that says why a client cannot run. */
export function notReadyText(agent: Client, result: AgentReadiness): string {
  if (!result.runnable) {
    const cause = (result.error ?? result.detail ?? '').trim().split('\n')[0]?.trim();
    if (cause) return `${clientLabel(agent)} could not be run: ${cause}`;
  }
  return result.message ?? here(`${clientLabel(agent)} is not ready on this Mac.`);
}

/** Why Go cannot start with `agent` as last checked; null when it is ready or not yet known. */
export function blockedText(agent: Client, entry: ReadinessEntry | null): string | null {
  if (entry?.state !== 'known' || entry.result.ready) return null;
  return notReadyText(agent, entry.result);
}

export function useAgentReadiness(): Readiness {
  const [entries, setEntries] = useState<Record<Client, ReadinessEntry | null>>({ claude: null, codex: null });
  // Only the newest check of a client may set its entry.
  const tickets = useRef<Record<Client, number>>({ claude: 0, codex: 0 });

  const check = useCallback(async (agent: Client) => {
    const ticket = ++tickets.current[agent];
    const settle = (entry: ReadinessEntry) => {
      if (tickets.current[agent] === ticket) setEntries((all) => ({ ...all, [agent]: entry }));
    };
    settle({ state: 'checking' });
    try {
      const result = await checkAgent(agent);
      settle({ state: 'known', result });
      return result;
    } catch (failure) {
      settle({ state: 'failed', error: errorText(failure) });
      throw failure;
    }
  }, []);

  const checkAll = useCallback(() => {
    for (const agent of CLIENTS) {
      check(agent).catch(() => {
        // Shown in the client's own row.
      });
    }
  }, [check]);

  const checking = CLIENTS.some((agent) => entries[agent]?.state === 'checking');
  return useMemo(() => ({ entries, checking, check, checkAll }), [entries, checking, check, checkAll]);
}
