// The news of changes the shell tells, against a stand-in of the shell's web channel.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Globals = Record<string, unknown>;
const globals = globalThis as unknown as Globals;

/** A shell object on a stand-in web channel; with `tells`, it has the change signals. */
function installChannel(tells: boolean) {
  const signal = { connect: () => {} };
  const handlers: Record<string, (() => void)[]> = { supervisorChanged: [], progressChanged: [] };
  const changeSignals = tells
    ? {
        supervisorChanged: { connect: (handler: () => void) => handlers.supervisorChanged!.push(handler) },
        progressChanged: { connect: (handler: () => void) => handlers.progressChanged!.push(handler) },
      }
    : {};
  const object = {
    takePendingDeepLinks: (callback: (reply: string) => void) => callback('{"ok":[]}'),
    deepLinksOpened: signal,
    folderPicked: signal,
    ...changeSignals,
  };
  globals.qt = { webChannelTransport: {} };
  globals.QWebChannel = class {
    objects = { shell: object };
    constructor(_transport: unknown, ready: (channel: unknown) => void) {
      ready(this);
    }
  };
  return (signalName: 'supervisorChanged' | 'progressChanged') => handlers[signalName]!.forEach((handler) => handler());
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

describe('changes told by the shell', () => {
  it('reach the listeners of their kind until they unsubscribe', async () => {
    const emit = installChannel(true);
    const { onShellChange } = await loadShell();
    const heard: string[] = [];
    const stopSupervisor = await onShellChange('supervisor', () => heard.push('supervisor'));
    const stopProgress = await onShellChange('progress', () => heard.push('progress'));
    expect(stopSupervisor).toBeTypeOf('function');
    emit('progressChanged');
    emit('supervisorChanged');
    expect(heard).toEqual(['progress', 'supervisor']);
    stopProgress?.();
    emit('progressChanged');
    emit('supervisorChanged');
    expect(heard).toEqual(['progress', 'supervisor', 'supervisor']);
  });

  it.each([
    ['a shell without the change signals', () => installChannel(false)],
    ['a page outside the app', () => {}],
  ])('are not told by %s: the page reads on an interval', async (_name, install) => {
    install();
    const { onShellChange } = await loadShell();
    await expect(onShellChange('supervisor', () => {})).resolves.toBeNull();
    await expect(onShellChange('progress', () => {})).resolves.toBeNull();
  });
});
