// "Copy path" and "Show folder" on a row that names a folder, and the notice each leaves.
import { copyText } from './clipboard';
import { revealPath } from './shell';
import { errorText } from './types';

/** A line under the row or section: what came of an action. */
export interface Notice {
  text: string;
  failed: boolean;
}

export function failureNotice(failure: unknown): Notice {
  return { text: errorText(failure), failed: true };
}

/** Puts `path` on the clipboard; says "Path copied." or why not. */
export function copyPath(path: string, onNotice: (notice: Notice) => void): void {
  copyText(path).then(
    () => onNotice({ text: 'Path copied.', failed: false }),
    (failure: unknown) => onNotice(failureNotice(failure)),
  );
}

/** Shows `path` in the file manager; says only why it could not. */
export function showFolder(path: string, onNotice: (notice: Notice) => void): void {
  revealPath(path).catch((failure: unknown) => onNotice(failureNotice(failure)));
}
