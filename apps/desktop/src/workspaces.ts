// The workspaces map: repository full name to checkout folder. Full names match
// without regard to letter case, but the back end looks entries up exactly, so each
// entry is kept under the spelling the service uses.
import { sameFullName } from './remote';
import type { Workspaces } from './storage';

/** The key under which `fullName` is saved: the exact spelling first, else any other. */
function savedKey(workspaces: Workspaces, fullName: string): string | undefined {
  if (Object.hasOwn(workspaces, fullName)) return fullName;
  return Object.keys(workspaces).find((name) => sameFullName(name, fullName));
}

/** The folder saved for a repository, under any spelling of its full name. */
export function folderFor(workspaces: Workspaces, fullName: string): string | undefined {
  const key = savedKey(workspaces, fullName);
  return key === undefined ? undefined : workspaces[key];
}

/** The map with `folder` saved under exactly `fullName`, other spellings of it dropped. */
export function withFolder(workspaces: Workspaces, fullName: string, folder: string): Workspaces {
  const next: Workspaces = {};
  for (const [name, path] of Object.entries(workspaces)) {
    if (!sameFullName(name, fullName)) next[name] = path;
  }
  next[fullName] = folder;
  return next;
}

/**
 * The map with each of `fullNames` that has a folder saved under another spelling
 * moved to exactly that spelling; the same object when nothing moves.
 */
export function spelledAs(workspaces: Workspaces, fullNames: readonly string[]): Workspaces {
  let next = workspaces;
  for (const fullName of fullNames) {
    const key = savedKey(next, fullName);
    if (key !== undefined && key !== fullName) next = withFolder(next, fullName, next[key]!);
  }
  return next;
}

/**
 * Where the folder picker starts for a repository: its own folder, else the folder
 * that holds the other checkouts (the parent most of them share); undefined when no
 * checkout is saved.
 */
export function pickerStartFor(workspaces: Workspaces, fullName: string): string | undefined {
  const own = folderFor(workspaces, fullName);
  if (own !== undefined) return own;
  const parents = new Map<string, number>();
  for (const path of Object.values(workspaces)) {
    const trimmed = path.replace(/[\\/]+$/, '');
    const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
    if (cut <= 0) continue;
    const parent = trimmed.slice(0, cut);
    parents.set(parent, (parents.get(parent) ?? 0) + 1);
  }
  let best: string | undefined;
  for (const [parent, count] of parents) if (best === undefined || count > parents.get(best)!) best = parent;
  return best;
}
