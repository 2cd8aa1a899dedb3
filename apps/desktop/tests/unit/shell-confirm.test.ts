// The page's confirmation wrapper against a stand-in of the shell's web channel.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Globals = Record<string, unknown>;
const globals = globalThis as unknown as Globals;

type Answer = (requestId: number, reply: string) => void;

/**
 * A shell object on a stand-in web channel. With `reply`, it has a dialog of its own
 * that records each question and answers it later through confirmAnswered, as the
 * app's does.
 */
function installChannel(reply?: string, discardDialog = false) {
  const signal = { connect: () => {} };
  const asked: [string, string][] = [];
  const answers: Answer[] = [];
  const dialog =
    reply === undefined
      ? {}
      : {
          confirm: (title: string, text: string, requestId: number) => {
            asked.push([title, text]);
            setTimeout(() => answers.forEach((answer) => answer(requestId, reply)), 0);
          },
          confirmAnswered: { connect: (handler: Answer) => answers.push(handler) },
          ...(discardDialog
            ? {
                confirmDiscard: (title: string, text: string, requestId: number) => {
                  asked.push([`discard: ${title}`, text]);
                  setTimeout(() => answers.forEach((answer) => answer(requestId, reply)), 0);
                },
              }
            : {}),
        };
  const object = {
    takePendingDeepLinks: (callback: (reply: string) => void) => callback('{"ok":[]}'),
    deepLinksOpened: signal,
    folderPicked: signal,
    ...dialog,
  };
  globals.qt = { webChannelTransport: {} };
  globals.QWebChannel = class {
    objects = { shell: object };
    constructor(_transport: unknown, ready: (channel: unknown) => void) {
      ready(this);
    }
  };
  return asked;
}

async function loadShell() {
  vi.resetModules();
  return import('../../src/shell');
}

beforeEach(() => {
  delete globals.__zunVeltoShellConnection;
});

afterEach(() => {
  delete globals.qt;
  delete globals.QWebChannel;
  delete globals.__zunVeltoShellConnection;
});

describe('confirm', () => {
  it.each([
    ['{"ok":true}', true],
    ['{"ok":false}', false],
  ])('asks in the shell dialog titled zun.velto (%s)', async (reply, answer) => {
    const asked = installChannel(reply);
    const webView = vi.spyOn(window, 'confirm');
    const { confirm } = await loadShell();
    await expect(confirm('Stop the session now?')).resolves.toBe(answer);
    expect(asked).toEqual([['zun.velto', 'Stop the session now?']]);
    expect(webView).not.toHaveBeenCalled();
  });

  it('passes on a failure of the shell dialog', async () => {
    installChannel('{"error":"No window to ask in."}');
    const { confirm } = await loadShell();
    await expect(confirm('Sign out?')).rejects.toBe('No window to ask in.');
  });

  it.each([
    ['outside the app', false],
    ['with a shell that has no dialog of its own', true],
  ])('falls back to the web view dialog %s', async (_name, inApp) => {
    if (inApp) installChannel();
    const webView = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { confirm } = await loadShell();
    await expect(confirm('Sign out?')).resolves.toBe(true);
    expect(webView).toHaveBeenCalledWith('Sign out?');
  });
});

describe('confirmDiscard', () => {
  it.each([
    ['the shell dialog that defaults to Cancel', true, ['discard: zun.velto', 'Remove the worktree of acme/web#12?']],
    ['the plain shell dialog of a shell without it', false, ['zun.velto', 'Remove the worktree of acme/web#12?']],
  ])('asks in %s', async (_name, discardDialog, question) => {
    const asked = installChannel('{"ok":false}', discardDialog);
    const { confirmDiscard } = await loadShell();
    await expect(confirmDiscard('Remove the worktree of acme/web#12?')).resolves.toBe(false);
    expect(asked).toEqual([question]);
  });

  it('falls back to the web view dialog outside the app', async () => {
    const webView = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { confirmDiscard } = await loadShell();
    await expect(confirmDiscard('Remove the worktree of acme/web#12?')).resolves.toBe(true);
    expect(webView).toHaveBeenCalledWith('Remove the worktree of acme/web#12?');
  });
});

describe('commands answered later', () => {
  const ANSWERED_LATER = ['check_agent', 'list_kept_worktrees', 'remove_kept_worktree', 'remove_kept_worktrees_without_work'];

  // A shell whose invoke answers at once and whose invokeLater answers through
  // commandAnswered, each recording the commands it was given. `answeredLater` is the
  // shell's list of the commands it answers later (left out: an older shell).
  function installCommands(later: boolean, answeredLater: string[] | null = ANSWERED_LATER) {
    const signal = { connect: () => {} };
    const sync: string[] = [];
    const deferred: string[] = [];
    const answers: Answer[] = [];
    const commands = later
      ? {
          invokeLater: (name: string, _args: string, requestId: number) => {
            deferred.push(name);
            setTimeout(() => answers.forEach((answer) => answer(requestId, `{"ok":"${name} later"}`)), 0);
          },
          commandAnswered: { connect: (handler: Answer) => answers.push(handler) },
          ...(answeredLater ? { commandsAnsweredLater: answeredLater } : {}),
        }
      : {};
    const object = {
      takePendingDeepLinks: (callback: (reply: string) => void) => callback('{"ok":[]}'),
      deepLinksOpened: signal,
      folderPicked: signal,
      invoke: (name: string, _args: string, callback: (reply: string) => void) => {
        sync.push(name);
        callback(`{"ok":"${name} now"}`);
      },
      ...commands,
    };
    globals.qt = { webChannelTransport: {} };
    globals.QWebChannel = class {
      objects = { shell: object };
      constructor(_transport: unknown, ready: (channel: unknown) => void) {
        ready(this);
      }
    };
    return { sync, deferred };
  }

  it('sends a client check through invokeLater and every other command through invoke', async () => {
    const { sync, deferred } = installCommands(true);
    const { invoke } = await loadShell();
    const [first, second, other] = await Promise.all([
      invoke('check_agent', { agent: 'claude' }),
      invoke('check_agent', { agent: 'codex' }),
      invoke('inspect_zun_supervisor'),
    ]);
    expect([first, second, other]).toEqual(['check_agent later', 'check_agent later', 'inspect_zun_supervisor now']);
    expect(deferred).toEqual(['check_agent', 'check_agent']);
    expect(sync).toEqual(['inspect_zun_supervisor']);
  });

  it('sends the kept-worktree listing and removals through invokeLater', async () => {
    const { sync, deferred } = installCommands(true);
    const { invoke } = await loadShell();
    const names = ['list_kept_worktrees', 'remove_kept_worktree', 'remove_kept_worktrees_without_work'];
    await Promise.all(names.map((name) => invoke(name)));
    expect(deferred).toEqual(names);
    expect(sync).toEqual([]);
  });

  it('sends only the commands the shell lists through invokeLater', async () => {
    const { sync, deferred } = installCommands(true, ['list_kept_worktrees']);
    const { invoke } = await loadShell();
    await Promise.all([invoke('check_agent', { agent: 'claude' }), invoke('list_kept_worktrees')]);
    expect(deferred).toEqual(['list_kept_worktrees']);
    expect(sync).toEqual(['check_agent']);
  });

  it('answers every command in place with a shell that does not list the later ones', async () => {
    const { sync, deferred } = installCommands(true, null);
    const { invoke } = await loadShell();
    await expect(invoke('check_agent', { agent: 'claude' })).resolves.toBe('check_agent now');
    expect(deferred).toEqual([]);
    expect(sync).toEqual(['check_agent']);
  });

  it('uses invoke for a client check with a shell that cannot answer later', async () => {
    const { sync } = installCommands(false);
    const { invoke } = await loadShell();
    await expect(invoke('check_agent', { agent: 'claude' })).resolves.toBe('check_agent now');
    expect(sync).toEqual(['check_agent']);
  });
});
