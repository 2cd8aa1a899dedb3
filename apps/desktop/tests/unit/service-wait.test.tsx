import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../../src/settings';
import { SERVICE_WAIT_INVALID, SERVICE_WAIT_KEY, parseServiceWait, readServiceWait } from '../../src/ServiceWaitSetting';
import { IDLE_PROGRESS, KEY, connected, goRefusal, renderApp, shellDouble } from './app-support';
import { resetShellDouble } from './shell-double';
import { snapshot } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

const minutes = () => screen.getByRole('textbox', { name: 'Wait for zun.velto up to' });

async function goAndAgree() {
  shellDouble.confirm.mockResolvedValue(true);
  await connected();
  await userEvent.click(screen.getByRole('button', { name: 'Go ZUN →' }));
  await waitFor(() => expect(screen.queryByRole('button', { name: 'Checking…' })).toBeNull());
}

const BASE_INPUT = { sessionId: 'sess-1', agent: 'claude', apiUrl: settings.apiUrl, apiKey: KEY, workspaces: { 'octo/one': '/src/one' } };

describe('the wait for zun.velto', () => {
  it('reads whole minutes from 0 to 1440 written as plain digits', () => {
    const cases: [string, number | null][] = [
      ['0', 0],
      ['1', 1],
      ['30', 30],
      ['1440', 1440],
      ['1441', null],
      ['00', 0],
      ['05', 5],
      ['030', 30],
      ['-1', null],
      ['2.5', null],
      ['1e3', null],
      [' 5', null],
      ['', null],
      ['never', null],
    ];
    for (const [text, expected] of cases) expect(parseServiceWait(text), JSON.stringify(text)).toBe(expected);
  });

  it('reads the stored wait, and 30 minutes for no entry or anything unreadable', () => {
    const cases: [string | null, number][] = [
      [null, 30],
      ['45', 45],
      ['0', 0],
      ['1440', 1440],
      ['1441', 30],
      ['"45"', 30],
      ['soon', 30],
    ];
    for (const [stored, expected] of cases) {
      if (stored === null) window.localStorage.removeItem(SERVICE_WAIT_KEY);
      else window.localStorage.setItem(SERVICE_WAIT_KEY, stored);
      expect(readServiceWait(), String(stored)).toBe(expected);
    }
  });

  it('shows 30 minutes untouched and leaves the start input exactly as it was', async () => {
    const { backend } = await renderApp();
    expect(minutes()).toHaveValue('30');
    expect(minutes()).toBeEnabled();
    expect(screen.getByText('0: fail at once')).toBeInTheDocument();
    expect(screen.getByRole('group', { name: 'Wait for zun.velto' })).toHaveTextContent(
      'Wait for zun.velto up tominutes when it is out of reach0: fail at once',
    );
    await goAndAgree();
    const [start] = backend.called('start_zun_supervisor');
    expect(JSON.stringify(start!.args)).toBe(JSON.stringify({ input: BASE_INPUT }));
    expect(window.localStorage.getItem(SERVICE_WAIT_KEY)).toBeNull();
  });

  it.each([
    ['45', { serviceWaitMinutes: 45 }],
    ['0', { serviceWaitMinutes: 0 }],
    ['1440', { serviceWaitMinutes: 1440 }],
    ['30', {}],
  ])('remembers %s minutes and starts with %j', async (typed, member) => {
    const { backend, view } = await renderApp();
    await userEvent.clear(minutes());
    await userEvent.type(minutes(), typed);
    expect(minutes()).toHaveAttribute('aria-invalid', 'false');
    expect(window.localStorage.getItem(SERVICE_WAIT_KEY)).toBe(typed);
    await goAndAgree();
    expect(backend.called('start_zun_supervisor').map((c) => c.args)).toEqual([{ input: { ...BASE_INPUT, ...member } }]);
    view.unmount();

    await renderApp();
    expect(minutes()).toHaveValue(typed);
  });

  // Typed a key at a time: the last good wait on the way stays stored.
  it.each([
    ['1441', '144'],
    ['2.5', '2'],
    ['', null],
    ['-5', null],
    ['ten', null],
  ])('marks %j as typed and refuses it before asking anything', async (text, stored) => {
    const { backend, service } = await renderApp();
    await userEvent.clear(minutes());
    if (text) await userEvent.type(minutes(), text);
    expect(minutes()).toHaveAttribute('aria-invalid', 'true');
    expect(screen.getByText('Whole minutes from 0 to 1440.')).toHaveClass('time-limit-error');
    expect(minutes()).toHaveAccessibleDescription(/Whole minutes from 0 to 1440\.$/);
    expect(window.localStorage.getItem(SERVICE_WAIT_KEY)).toBe(stored);
    await goAndAgree();
    expect(goRefusal()).toHaveTextContent(SERVICE_WAIT_INVALID);
    expect(service.sent('GET', '/v1/github/ready-queue')).toHaveLength(0);
    expect(backend.called('start_zun_supervisor')).toHaveLength(0);
    expect(shellDouble.confirm).not.toHaveBeenCalled();
  });

  it('cannot be changed while a session runs', async () => {
    const running = snapshot({ phase: 'running', sessionId: 'sess-1', currentIssue: null, message: 'Claude Code is starting.' });
    await renderApp({
      backend: {
        recover_zun_supervisor: () => running,
        inspect_zun_supervisor: () => running,
        inspect_zun_progress: () => ({ ...IDLE_PROGRESS, sessionId: 'sess-1' }),
      },
    });
    await screen.findByRole('region', { name: 'Session progress' });
    expect(minutes()).toBeDisabled();
  });
});
