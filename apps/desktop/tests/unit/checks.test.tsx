import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CHECKS_KEY, checksInput, readCheckCommands, withCheck, writeCheckCommands } from '../../src/checks';
import { WORKSPACES_KEY } from '../../src/storage';
import { connected, renderApp } from './app-support';
import { resetShellDouble } from './shell-double';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

describe('saved check commands', () => {
  it.each([
    [null, {}],
    ['not json', {}],
    ['["npm test"]', {}],
    ['{"octo/one":"npm test","octo/two":3,"octo/three":"  "}', { 'octo/one': 'npm test' }],
  ])('stored %j reads as %j', (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(CHECKS_KEY, stored);
    expect(readCheckCommands()).toEqual(expected);
  });

  it('keeps one entry per repository and drops blank commands', () => {
    let commands = withCheck({}, 'Octo/One', 'npm test');
    commands = withCheck(commands, 'octo/one', 'make check');
    expect(commands).toEqual({ 'octo/one': 'make check' });
    expect(withCheck(commands, 'OCTO/ONE', ' ')).toEqual({});
    writeCheckCommands({});
    expect(window.localStorage.getItem(CHECKS_KEY)).toBeNull();
  });

  it('sends the trimmed commands under the queue spelling, or nothing', () => {
    expect(checksInput({}, ['octo/one'])).toBeNull();
    expect(checksInput({ 'Octo/One': ' npm test ', 'octo/api': 'make check' }, ['octo/one'])).toEqual({
      'octo/one': 'npm test',
      'octo/api': 'make check',
    });
  });
});

describe('a repository row check command', () => {
  it('is saved under its own key and sent as the start input checks', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const workspaces = { 'octo/one': '/src/one' };
    const { backend } = await renderApp({ workspaces });
    await connected();
    const field = await screen.findByRole('textbox', { name: 'Check command for octo/one' });
    expect(field).toHaveValue('');
    await userEvent.type(field, 'npm test');
    expect(JSON.parse(window.localStorage.getItem(CHECKS_KEY) ?? '')).toEqual({ 'octo/one': 'npm test' });
    // The folders keep their key and format.
    expect(JSON.parse(window.localStorage.getItem(WORKSPACES_KEY) ?? '')).toEqual(workspaces);

    await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
    await waitFor(() => expect(backend.called('start_zun_supervisor')).toHaveLength(1));
    const [start] = backend.called('start_zun_supervisor');
    expect((start!.args?.input as { checks?: unknown }).checks).toEqual({ 'octo/one': 'npm test' });
  });
});
