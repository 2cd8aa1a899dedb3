// The watched repositories and this Mac's checkout of each: its folder and check command.
import { useCallback, useRef, useState } from 'react';
import { loadWatchedRepos } from './api';
import { readCheckCommands, withCheck, writeCheckCommands, type CheckCommands } from './checks';
import { useLatest } from './hooks';
import { normalizeRemote, sameFullName } from './remote';
import { invoke, pickFolder } from './shell';
import { readWorkspaces, writeWorkspaces, type Workspaces } from './storage';
import { errorText } from './types';
import { pickerStartFor, withFolder } from './workspaces';

export interface Checkouts {
  /** The watched repositories, as last loaded. */
  repos: string[];
  workspaces: Workspaces;
  checkCommands: CheckCommands;
  /** A refused folder choice, on its repository's row until the next choice there. */
  folderErrors: Record<string, string>;
  /** The folders as saved now, ahead of the next render. */
  savedWorkspaces(): Workspaces;
  /** The check commands as saved now, ahead of the next render. */
  savedChecks(): CheckCommands;
  /** Loads the watched repositories; only the newest load is shown. */
  loadRepos(): Promise<string[]>;
  /** Forgets the watched repositories, and any load still under way (sign-out). */
  forgetRepos(): void;
  saveWorkspaces(next: Workspaces): void;
  /** Asks for the folder of `fullName` and keeps it when its remote is that repository. */
  chooseFolder(fullName: string): Promise<void>;
  setCheck(fullName: string, command: string): void;
}

/** The GitHub full name of the checkout at `path`, or null for any other remote. */
export async function checkoutRemote(path: string | undefined): Promise<string | null> {
  return normalizeRemote(await invoke<string>('repo_remote', { path }));
}

/** `fail` shows a failure on the screen's message line. */
export function useCheckouts(fail: (failure: unknown) => void): Checkouts {
  const [repos, setRepos] = useState<string[]>([]);
  const [workspaces, setWorkspaces] = useState<Workspaces>(readWorkspaces);
  const [checkCommands, setCheckCommands] = useState(readCheckCommands);
  const [folderErrors, setFolderErrors] = useState<Record<string, string>>({});

  const workspacesRef = useRef(workspaces);
  workspacesRef.current = workspaces;
  const checksRef = useRef(checkCommands);
  checksRef.current = checkCommands;

  const reposLoad = useLatest();
  const loadRepos = useCallback(async () => {
    const ticket = reposLoad.next();
    const names = await loadWatchedRepos();
    if (reposLoad.isLatest(ticket)) setRepos(names);
    return names;
  }, [reposLoad]);

  const forgetRepos = useCallback(() => {
    reposLoad.invalidate();
    setRepos([]);
  }, [reposLoad]);

  const saveWorkspaces = (next: Workspaces) => {
    workspacesRef.current = next;
    setWorkspaces(next);
    writeWorkspaces(next);
  };

  const setFolderError = (fullName: string, text: string | null) =>
    setFolderErrors((all) => {
      const { [fullName]: _dropped, ...rest } = all;
      return text === null ? rest : { ...rest, [fullName]: text };
    });

  const chooseFolder = async (fullName: string) => {
    let folder: string | null = null;
    try {
      folder = await pickFolder(`Choose the local checkout for ${fullName}`, pickerStartFor(workspacesRef.current, fullName));
      if (!folder) return;
      setFolderError(fullName, null);
      const remoteName = await checkoutRemote(folder);
      if (!remoteName || !sameFullName(remoteName, fullName)) {
        throw new Error(`That folder belongs to ${remoteName ?? 'an unsupported remote'}, not ${fullName}.`);
      }
      saveWorkspaces(withFolder(workspacesRef.current, fullName, folder));
    } catch (failure) {
      if (folder === null) fail(failure);
      else setFolderError(fullName, `${folder}: ${errorText(failure)}`);
    }
  };

  const setCheck = (fullName: string, command: string) => {
    const next = withCheck(checksRef.current, fullName, command);
    checksRef.current = next;
    setCheckCommands(next);
    writeCheckCommands(next);
  };

  return {
    repos,
    workspaces,
    checkCommands,
    folderErrors,
    savedWorkspaces: () => workspacesRef.current,
    savedChecks: () => checksRef.current,
    loadRepos,
    forgetRepos,
    saveWorkspaces,
    chooseFolder,
    setCheck,
  };
}
