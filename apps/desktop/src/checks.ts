// The check command each repository runs after an agent's DONE, before its pull
// request: kept on this Mac beside the saved folders, under a key of its own.
import { sameFullName } from './remote';
import { readTextMap } from './storage';

export const CHECKS_KEY = 'zun.velto.workspace-checks';

/** Repository full name to check command. */
export type CheckCommands = Record<string, string>;

/**
 * The saved check commands. Anything but a JSON object reads as none; entries whose
 * value is not text, or is blank, are dropped.
 */
export function readCheckCommands(): CheckCommands {
  return Object.fromEntries(Object.entries(readTextMap(CHECKS_KEY)).filter(([, command]) => command.trim() !== ''));
}

/** Saves the map; with no command left the entry is removed. */
export function writeCheckCommands(commands: CheckCommands): void {
  if (Object.keys(commands).length === 0) window.localStorage.removeItem(CHECKS_KEY);
  else window.localStorage.setItem(CHECKS_KEY, JSON.stringify(commands));
}

/** The command saved for a repository, under any spelling of its full name. */
export function checkFor(commands: CheckCommands, fullName: string): string | undefined {
  if (Object.hasOwn(commands, fullName)) return commands[fullName];
  const key = Object.keys(commands).find((name) => sameFullName(name, fullName));
  return key === undefined ? undefined : commands[key];
}

/**
 * The map with `command` saved under exactly `fullName` (other spellings dropped);
 * a blank command removes the repository's entry.
 */
export function withCheck(commands: CheckCommands, fullName: string, command: string): CheckCommands {
  const next: CheckCommands = {};
  for (const [name, saved] of Object.entries(commands)) {
    if (!sameFullName(name, fullName)) next[name] = saved;
  }
  if (command.trim() !== '') next[fullName] = command;
  return next;
}

/**
 * The start input's "checks": each saved command, trimmed, under the spelling the
 * service uses for the repository when it is among `fullNames`. Null when none is
 * saved, so the input stays as it was without checks.
 */
export function checksInput(commands: CheckCommands, fullNames: readonly string[]): CheckCommands | null {
  const input: CheckCommands = {};
  for (const [name, command] of Object.entries(commands)) {
    const trimmed = command.trim();
    if (trimmed === '') continue;
    input[fullNames.find((full) => sameFullName(full, name)) ?? name] = trimmed;
  }
  return Object.keys(input).length > 0 ? input : null;
}
