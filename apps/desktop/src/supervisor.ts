// The supervisor as the main screen follows it: recovered once when the screen opens,
// then read again each time the shell tells of a change (every two seconds from a shell
// that does not tell); an action's answer replaces the shown snapshot.
import { useEffect } from 'react';
import { usePolled } from './polling';
import { settings } from './settings';
import { invoke } from './shell';
import { IDLE_SNAPSHOT, type SupervisorSnapshot } from './types';

function inspectSupervisor(): Promise<SupervisorSnapshot> {
  return invoke<SupervisorSnapshot>('inspect_zun_supervisor');
}

/**
 * The supervisor's snapshot while `active`. Recovery's failure goes to `fail`; a
 * failed read leaves the last snapshot on screen.
 */
export function useSupervisor(active: boolean, fail: (failure: unknown) => void) {
  const { value, set } = usePolled(active ? 'supervisor' : null, inspectSupervisor, {
    live: true,
    immediate: false,
    pushedBy: 'supervisor',
  });

  useEffect(() => {
    if (!active) return;
    let alive = true;
    void (async () => {
      try {
        const key = await invoke<string | null>('read_agent_key');
        if (!alive || !key) return;
        const recovered = await invoke<SupervisorSnapshot>('recover_zun_supervisor', {
          apiUrl: settings.apiUrl,
          apiKey: key,
        });
        if (alive) set(recovered);
      } catch (failure) {
        if (alive) fail(failure);
      }
    })();
    return () => {
      alive = false;
    };
  }, [active, fail, set]);

  return { snapshot: value ?? IDLE_SNAPSHOT, setSnapshot: set };
}
