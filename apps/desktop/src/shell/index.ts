// The page's way to the desktop shell: named back-end commands, the https-only URL
// opener, the folder picker, revealing worktrees and logs in the file manager, yes/no
// questions, the deep links that open the app, and the news that the back end changed.
//
// The shell publishes one object, "shell", over the Qt web channel
// (`qt.webChannelTransport`; the `QWebChannel` client is injected by the shell before
// the page's own scripts run). Every method of that object answers JSON text:
// {"ok": <value>} or {"error": "<text>"}.

type Callback = (reply: string) => void;

interface ShellObject {
  // The commands the shell answers later, from a thread of their own (so the window is
  // never held up by a slow program); read once, at connect time. A shell without it
  // answers every command in place.
  commandsAnsweredLater?: unknown;
  invoke(name: string, argsJson: string, callback: Callback): void;
  invokeLater?(name: string, argsJson: string, requestId: number): void;
  openUrl(url: string, callback: Callback): void;
  confirm?(title: string, text: string, requestId: number): void;
  confirmDiscard?(title: string, text: string, requestId: number): void;
  pickFolder(title: string, requestId: number): void;
  pickFolderIn?(title: string, folder: string, requestId: number): void;
  currentDeepLinks(callback: Callback): void;
  takePendingDeepLinks(callback: Callback): void;
  deepLinksOpened: { connect(handler: (urls: string[]) => void): void };
  folderPicked: { connect(handler: (requestId: number, reply: string) => void): void };
  confirmAnswered?: { connect(handler: (requestId: number, reply: string) => void): void };
  commandAnswered?: { connect(handler: (requestId: number, reply: string) => void): void };
  revealPath?(path: string, callback: Callback): void;
  // Told as soon as the supervisor's snapshot, or the running session's progress or
  // its agent's log, changed. A shell without them is read on an interval instead.
  supervisorChanged?: { connect(handler: () => void): void };
  progressChanged?: { connect(handler: () => void): void };
}

/** What the shell tells as it changes: the supervisor's snapshot, or the running session's progress and log. */
export type ShellChange = 'supervisor' | 'progress';

interface WebChannel {
  objects: { shell?: ShellObject };
}

type WebChannelConstructor = new (transport: unknown, ready: (channel: WebChannel) => void) => WebChannel;

// Shared by every copy of this module in the page, so the channel is opened once
// and each deep link reaches every listener exactly once.
interface Connection {
  shell: ShellObject;
  listeners: Set<(urls: string[]) => void>;
  // Deep links that arrived while nobody listened; the first listener gets them.
  unheard: string[][];
  // Folder pickers, questions and commands still unanswered, by request id.
  waiting: Map<number, (reply: string) => void>;
  // The commands sent through invokeLater (empty when the shell cannot answer later).
  answeredLater: Set<string>;
  nextRequest: number;
  // Who hears of each change the shell tells; null for a change this shell does not tell.
  changes: Record<ShellChange, Set<() => void> | null>;
}

const GLOBAL_KEY = '__zunVeltoShellConnection';

export const OUTSIDE_APP =
  'The zun.velto desktop shell is not available: this page is not running inside the zun.velto app.';

type ShellGlobals = typeof globalThis & {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: WebChannelConstructor;
  [GLOBAL_KEY]?: Promise<Connection>;
};

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Reads one reply of the shell: the value, or throws the error text.
function settle(reply: unknown): unknown {
  let parsed: unknown;
  try {
    parsed = typeof reply === 'string' ? JSON.parse(reply) : undefined;
  } catch {
    parsed = undefined;
  }
  if (parsed !== null && typeof parsed === 'object') {
    const record = parsed as Record<string, unknown>;
    if (typeof record.error === 'string') throw record.error;
    if ('ok' in record) return record.ok;
  }
  throw 'The zun.velto desktop shell sent a reply that could not be read.';
}

function call(method: (callback: Callback) => void): Promise<unknown> {
  return new Promise((resolve, reject) => {
    method((reply) => {
      try {
        resolve(settle(reply));
      } catch (error) {
        reject(errorText(error));
      }
    });
  });
}

function deliver(connection: Connection, urls: string[]): void {
  if (urls.length === 0) return;
  if (connection.listeners.size === 0) {
    connection.unheard.push(urls);
    return;
  }
  for (const listener of [...connection.listeners]) {
    try {
      listener([...urls]);
    } catch (error) {
      console.error('zun.velto: a deep-link listener failed:', error);
    }
  }
}

function asStringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((url): url is string => typeof url === 'string') : [];
}

function answeredLater(shell: ShellObject): Set<string> {
  if (typeof shell.invokeLater !== 'function' || !shell.commandAnswered) return new Set();
  return new Set(asStringList(shell.commandsAnsweredLater));
}

function connect(): Promise<Connection> {
  const globals = globalThis as ShellGlobals;
  const existing = globals[GLOBAL_KEY];
  if (existing) return existing;
  const transport = globals.qt?.webChannelTransport;
  const Channel = globals.QWebChannel;
  if (!transport || typeof Channel !== 'function') return Promise.reject(OUTSIDE_APP);

  const connection = new Promise<Connection>((resolve, reject) => {
    new Channel(transport, (channel) => {
      const shell = channel.objects.shell;
      if (!shell) {
        reject(OUTSIDE_APP);
        return;
      }
      const state: Connection = {
        shell,
        listeners: new Set(),
        unheard: [],
        waiting: new Map(),
        nextRequest: 1,
        answeredLater: answeredLater(shell),
        changes: { supervisor: null, progress: null },
      };
      const tell = (kind: ShellChange) => {
        for (const listener of [...(state.changes[kind] ?? [])]) {
          try {
            listener();
          } catch (error) {
            console.error('zun.velto: a change listener failed:', error);
          }
        }
      };
      if (shell.supervisorChanged) {
        state.changes.supervisor = new Set();
        shell.supervisorChanged.connect(() => tell('supervisor'));
      }
      if (shell.progressChanged) {
        state.changes.progress = new Set();
        shell.progressChanged.connect(() => tell('progress'));
      }
      const answer = (requestId: number, reply: string) => {
        const waiter = state.waiting.get(requestId);
        state.waiting.delete(requestId);
        waiter?.(reply);
      };
      shell.deepLinksOpened.connect((urls) => deliver(state, asStringList(urls)));
      shell.folderPicked.connect(answer);
      shell.confirmAnswered?.connect(answer);
      shell.commandAnswered?.connect(answer);
      call((callback) => shell.takePendingDeepLinks(callback)).then(
        (pending) => {
          deliver(state, asStringList(pending));
          resolve(state);
        },
        (error) => reject(errorText(error)),
      );
    });
  });
  globals[GLOBAL_KEY] = connection;
  return connection;
}

/** Runs a back-end command; rejects with the command's error text. */
export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  let argsJson: string;
  try {
    argsJson = JSON.stringify(args ?? {});
  } catch (error) {
    throw `invalid arguments for command ${command}: ${errorText(error)}`;
  }
  const connection = await connect();
  const { shell } = connection;
  if (connection.answeredLater.has(command) && typeof shell.invokeLater === 'function') {
    const later = shell.invokeLater.bind(shell);
    const requestId = connection.nextRequest++;
    return (await call((callback) => {
      connection.waiting.set(requestId, callback);
      later(command, argsJson, requestId);
    })) as T;
  }
  return (await call((callback) => shell.invoke(command, argsJson, callback))) as T;
}

/** Opens an https:// URL in the default browser; anything else is refused. */
export async function openUrl(url: string): Promise<void> {
  if (typeof url !== 'string' || !url.startsWith('https://')) {
    throw `Refused to open "${String(url)}": only https:// URLs may be opened.`;
  }
  const { shell } = await connect();
  await call((callback) => shell.openUrl(url, callback));
}

/** The title of the shell's own dialogs. */
export const DIALOG_TITLE = 'zun.velto';

/**
 * Asks a yes/no question in the shell's own dialog; true when the user agrees.
 * Outside the app, or with a shell that has no dialog of its own, the web view's
 * confirmation dialog asks instead.
 */
export async function confirm(text: string): Promise<boolean> {
  return ask(text, false);
}

/**
 * The same for a question whose yes discards something (a worktree that holds work):
 * the shell's dialog has Cancel as its default button. A shell without that dialog
 * asks with its plain one.
 */
export async function confirmDiscard(text: string): Promise<boolean> {
  return ask(text, true);
}

async function ask(text: string, discards: boolean): Promise<boolean> {
  let connection: Connection | null = null;
  try {
    connection = await connect();
  } catch (error) {
    if (error !== OUTSIDE_APP) throw error;
  }
  const shell = connection?.shell;
  const dialog = discards && typeof shell?.confirmDiscard === 'function' ? shell.confirmDiscard : shell?.confirm;
  if (!connection || !shell || typeof dialog !== 'function') return window.confirm(text);
  // The dialog answers later, through confirmAnswered (like the folder picker).
  const question = dialog.bind(shell);
  const waiting = connection.waiting;
  const requestId = connection.nextRequest++;
  const yes = await call((callback) => {
    waiting.set(requestId, callback);
    question(DIALOG_TITLE, String(text), requestId);
  });
  return yes === true;
}

/**
 * Lets the user choose one folder; null when the picker is cancelled. The picker opens
 * in `startFolder` when it is an existing folder, else in the home folder.
 */
export async function pickFolder(title: string, startFolder?: string): Promise<string | null> {
  const connection = await connect();
  const { shell } = connection;
  const requestId = connection.nextRequest++;
  const folder = await call((callback) => {
    connection.waiting.set(requestId, callback);
    if (startFolder && typeof shell.pickFolderIn === 'function') shell.pickFolderIn(String(title), String(startFolder), requestId);
    else shell.pickFolder(String(title), requestId);
  });
  return typeof folder === 'string' ? folder : null;
}

/** The deep-link URL(s) that launched the app, or null. */
export async function getCurrentDeepLinks(): Promise<string[] | null> {
  const { shell } = await connect();
  const urls = asStringList(await call((callback) => shell.currentDeepLinks(callback)));
  return urls.length > 0 ? urls : null;
}

/** Calls `handler` with the URLs of each later launch by deep link; resolves to the unsubscribe function. */
export async function onOpenUrl(handler: (urls: string[]) => void): Promise<() => void> {
  const connection = await connect();
  connection.listeners.add(handler);
  const unheard = connection.unheard.splice(0);
  for (const urls of unheard) deliver(connection, urls);
  return () => {
    connection.listeners.delete(handler);
  };
}

/**
 * Opens the system file manager at a folder; the shell refuses anything outside the
 * data folder's worktrees/ and logs/.
 */
export async function revealPath(path: string): Promise<void> {
  const { shell } = await connect();
  if (typeof shell.revealPath !== 'function') throw 'This version of the zun.velto app cannot show folders.';
  const reveal = shell.revealPath.bind(shell);
  await call((callback) => reveal(String(path), callback));
}

/**
 * Calls `handler` each time the shell tells that `kind` changed; resolves to the
 * unsubscribe function, or to null when the shell does not tell it (or the page runs
 * outside the app): such a page reads on an interval instead.
 */
export async function onShellChange(kind: ShellChange, handler: () => void): Promise<(() => void) | null> {
  let connection: Connection;
  try {
    connection = await connect();
  } catch {
    return null;
  }
  const listeners = connection.changes[kind];
  if (!listeners) return null;
  listeners.add(handler);
  return () => {
    listeners.delete(handler);
  };
}
