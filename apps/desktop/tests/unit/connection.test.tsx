import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SHELL_NOTE, SHELL_WARNING } from '../../src/connection';
import { KEY, PREFIX, connected, renderApp } from './app-support';
import { resetShellDouble } from './shell-double';
import { HEALTH_NO_KEY, HEALTH_READY, deferred, type Answer } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

const NEW_KEY = 'zun_live_newkeyfull0123456';
const NEW_PREFIX = 'zun_live_newk';

const panel = () => screen.getByRole('region', { name: 'Agent connection' });

/** Health answered by install_agent_integration: ready with the key it was given. */
function installHandler(withoutKey: object = HEALTH_NO_KEY) {
  return (args: Record<string, unknown> | undefined) =>
    args?.key ? { ...HEALTH_READY, keyPrefix: String(args.key).slice(0, 13) } : withoutKey;
}

async function settled() {
  await waitFor(() => expect(within(panel()).queryByRole('button', { name: 'Connecting…' })).toBeNull());
}

function trail(backend: { calls: { command: string; args?: Record<string, unknown> }[] }, service: { requests: { method: string; path: string }[] }) {
  // Commands and requests interleave in time; both logs keep their own order.
  return { commands: backend.calls.map((c) => c.command), requests: service.requests.map((r) => `${r.method} ${r.path}`) };
}

describe('Enable', () => {
  it('with no active key issues, installs and tests a key without any warning', async () => {
    const { backend, service } = await renderApp({
      backend: { inspect_agent_integration: () => HEALTH_NO_KEY, install_agent_integration: installHandler() },
      routes: {
        'GET /v1/keys': { status: 204 },
        'POST /v1/keys': { status: 201, json: { key: NEW_KEY, prefix: NEW_PREFIX } },
      },
    });
    await within(panel()).findByText('Claude Code and Codex will receive the zun-velto skill automatically.');
    expect(within(panel()).getByText('Setup needed')).toHaveClass('setup-status');
    const keyRequestsBefore = service.sent('GET', '/v1/keys').length;

    await userEvent.click(within(panel()).getByRole('button', { name: 'Enable zun.velto' }));
    await settled();

    expect(backend.called('install_agent_integration').map((c) => c.args)).toEqual([{ key: null }, { key: NEW_KEY }]);
    expect(service.sent('GET', '/v1/keys')).toHaveLength(keyRequestsBefore + 1);
    const testRuns = service.sent('POST', '/v1/test-run');
    expect(testRuns.map((r) => r.headers.authorization)).toEqual([`Bearer ${NEW_KEY}`]);
    // The key is issued before it is installed, and the test run follows the install.
    const issuedAt = service.requests.findIndex((r) => r.method === 'POST' && r.path === '/v1/keys');
    const testAt = service.requests.findIndex((r) => r.path === '/v1/test-run');
    expect(issuedAt).toBeGreaterThan(-1);
    expect(testAt).toBeGreaterThan(issuedAt);
    expect(trail(backend, service).commands.filter((c) => c.startsWith('install'))).toHaveLength(2);

    expect(screen.getByRole('status')).toHaveTextContent(
      `zun.velto is connected and a test run was sent—check your phone. Claude Code or Codex may need a restart. ${SHELL_NOTE}`,
    );
    await connected();
    expect(within(panel()).getByText('Ready on this Mac.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Go ZUN →' })).toBeEnabled();
  });

  it('with a foreign active key shows the notice and replaces the key in one press', async () => {
    const { service } = await renderApp({
      backend: { inspect_agent_integration: () => HEALTH_NO_KEY, install_agent_integration: installHandler() },
      routes: {
        'GET /v1/keys': { status: 200, json: { prefix: 'zun_live_old_' } },
        'POST /v1/keys': { status: 201, json: { key: NEW_KEY, prefix: NEW_PREFIX } },
      },
    });
    const notice = `This Mac does not hold the key currently in use (zun_live_old_…). Connecting it revokes that one key and issues a replacement, so agents still using it stop reporting. ${SHELL_WARNING}`;
    expect(await within(panel()).findByText(notice)).toBeInTheDocument();
    await userEvent.click(within(panel()).getByRole('button', { name: 'Replace the key and connect' }));
    await settled();
    expect(service.sent('POST', '/v1/keys')).toHaveLength(1);
    expect(screen.getByRole('status')).toHaveTextContent(/^zun\.velto is connected and a test run was sent/);
    await connected();
  });

  it('warns once when the active key changed since the refresh, then replaces it on the second press', async () => {
    const { service } = await renderApp({
      backend: { inspect_agent_integration: () => HEALTH_NO_KEY, install_agent_integration: installHandler() },
      routes: {
        'GET /v1/keys': [{ status: 204 }, { status: 200, json: { prefix: 'zun_live_oth_' } }],
        'POST /v1/keys': { status: 201, json: { key: NEW_KEY, prefix: NEW_PREFIX } },
      },
    });
    await userEvent.click(await within(panel()).findByRole('button', { name: 'Enable zun.velto' }));
    await settled();
    expect(screen.getByRole('status')).toHaveTextContent(
      `A key issued elsewhere (zun_live_oth_…) is currently active. Connecting this Mac revokes it. ${SHELL_WARNING} Press Enable again to replace it.`,
    );
    expect(service.sent('POST', '/v1/keys')).toHaveLength(0);

    await userEvent.click(within(panel()).getByRole('button', { name: 'Replace the key and connect' }));
    await settled();
    expect(service.sent('POST', '/v1/keys')).toHaveLength(1);
    await connected();
  });

  it('re-installs without issuing a key when the installed key already matches', async () => {
    const incomplete = { ...HEALTH_READY, ready: false, claudeSkill: false };
    const { backend, service } = await renderApp({
      backend: { inspect_agent_integration: () => incomplete, install_agent_integration: () => HEALTH_READY },
    });
    await userEvent.click(await within(panel()).findByRole('button', { name: 'Enable zun.velto' }));
    await settled();
    expect(backend.called('install_agent_integration').map((c) => c.args)).toEqual([{ key: null }]);
    expect(service.sent('POST', '/v1/keys')).toHaveLength(0);
    expect(service.sent('POST', '/v1/test-run')).toHaveLength(0);
    expect(screen.getByRole('status')).toHaveTextContent('zun.velto is connected. Claude Code or Codex may need a restart.');
    await connected();
  });

  it('says when an exported ZUN_KEY still overrides the new key', async () => {
    await renderApp({
      backend: {
        inspect_agent_integration: () => HEALTH_NO_KEY,
        install_agent_integration: (args) =>
          args?.key ? { ...HEALTH_READY, keyPrefix: 'zun_live_env_', keySource: 'environment', envKeyShadowsConfig: true } : HEALTH_NO_KEY,
      },
      routes: { 'GET /v1/keys': { status: 204 }, 'POST /v1/keys': { status: 201, json: { key: NEW_KEY, prefix: NEW_PREFIX } } },
    });
    await userEvent.click(await within(panel()).findByRole('button', { name: 'Enable zun.velto' }));
    await settled();
    expect(screen.getByRole('status')).toHaveTextContent(
      'zun.velto is connected, but ZUN_KEY exported in your shell still overrides the key installed here, so agents keep sending zun_live_env_… instead. Unset it, or set it to the new key.',
    );
  });

  it('keeps the new key installed when its test run fails', async () => {
    const { backend } = await renderApp({
      backend: { inspect_agent_integration: () => HEALTH_NO_KEY, install_agent_integration: installHandler() },
      routes: {
        'GET /v1/keys': { status: 204 },
        'POST /v1/keys': { status: 201, json: { key: NEW_KEY, prefix: NEW_PREFIX } },
        'POST /v1/test-run': { status: 500, text: '' },
      },
    });
    await userEvent.click(await within(panel()).findByRole('button', { name: 'Enable zun.velto' }));
    await settled();
    expect(screen.getByRole('status')).toHaveTextContent(
      `zun.velto is connected, but the test run could not be sent. Use Send another test below to retry with the installed reporting key. ${SHELL_NOTE}`,
    );
    expect(backend.called('install_agent_integration').at(-1)?.args).toEqual({ key: NEW_KEY });
    await connected();
  });

  it('shows an install failure and leaves the button usable', async () => {
    await renderApp({
      backend: {
        inspect_agent_integration: () => HEALTH_NO_KEY,
        install_agent_integration: () => {
          throw 'Could not write /home/dev/.claude/settings.json: Permission denied (os error 13)';
        },
      },
      routes: { 'GET /v1/keys': { status: 204 } },
    });
    await userEvent.click(await within(panel()).findByRole('button', { name: 'Enable zun.velto' }));
    await settled();
    expect(screen.getByRole('status')).toHaveTextContent('Could not write /home/dev/.claude/settings.json: Permission denied (os error 13)');
    expect(within(panel()).getByRole('button', { name: 'Enable zun.velto' })).toBeEnabled();
  });
});

describe('connected controls', () => {
  it('Replace asks first, then issues, installs and tests the new key', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const { backend, service } = await renderApp({
      backend: { install_agent_integration: installHandler() },
      routes: { 'POST /v1/keys': { status: 201, json: { key: NEW_KEY, prefix: NEW_PREFIX } } },
    });
    await connected();
    await userEvent.click(within(panel()).getByRole('button', { name: 'Replace key' }));
    expect(confirm).toHaveBeenLastCalledWith(
      `Replace the one reporting key for your account? Agents on other Macs and generic integrations using the current key will stop reporting. ${SHELL_WARNING}`,
    );
    expect(service.sent('POST', '/v1/keys')).toHaveLength(0);

    await userEvent.click(within(panel()).getByRole('button', { name: 'Replace key' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent(/^The reporting key was replaced/));
    expect(screen.getByRole('status')).toHaveTextContent(`The reporting key was replaced and a test run was sent—check your phone. ${SHELL_WARNING}`);
    expect(backend.called('install_agent_integration').map((c) => c.args)).toEqual([{ key: NEW_KEY }]);
    expect(service.sent('POST', '/v1/test-run').map((r) => r.headers.authorization)).toEqual([`Bearer ${NEW_KEY}`]);
    await connected();
  });

  it('Replace reports a failed test run', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await renderApp({
      backend: { install_agent_integration: installHandler() },
      routes: { 'POST /v1/keys': { status: 201, json: { key: NEW_KEY, prefix: NEW_PREFIX } }, 'POST /v1/test-run': { status: 401, json: {} } },
    });
    await connected();
    await userEvent.click(within(panel()).getByRole('button', { name: 'Replace key' }));
    await waitFor(() =>
      expect(screen.getByRole('status')).toHaveTextContent(
        `The reporting key was replaced, but the test run could not be sent. Use Send another test below to retry with the installed reporting key. ${SHELL_WARNING}`,
      ),
    );
  });

  it('Revoke with the key from ZUN_KEY labels the key and ends with the ZUN_KEY message', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const environment = { ...HEALTH_READY, keySource: 'environment' };
    const { backend, service } = await renderApp({
      backend: { inspect_agent_integration: () => environment, remove_agent_key: () => environment },
      routes: { 'DELETE /v1/keys': { status: 200, json: { revoked: true } } },
    });
    await connected();
    expect(within(panel()).getByText('Reporting key (ZUN_KEY)')).toBeInTheDocument();
    await userEvent.click(within(panel()).getByRole('button', { name: 'Revoke key' }));
    expect(confirm).toHaveBeenCalledWith(
      'Revoke the reporting key for your whole account? Every agent and integration using it will stop reporting until you enable zun.velto again.',
    );
    await waitFor(() =>
      expect(screen.getByRole('status')).toHaveTextContent(
        'The account key is revoked and the installed copy was removed. ZUN_KEY is still exported in this app’s environment, but that revoked value can no longer report.',
      ),
    );
    expect(service.sent('DELETE', '/v1/keys')).toHaveLength(1);
    expect(backend.called('remove_agent_key')).toHaveLength(1);
    expect(within(panel()).getByText('Setup needed')).toBeInTheDocument();
  });

  it.each([
    {
      name: 'removes the local key after the service revoked it',
      routes: { 'DELETE /v1/keys': { status: 200, json: { revoked: true } } },
      remove: () => HEALTH_NO_KEY,
      removeCalls: 1,
      message: 'The reporting key was revoked and removed from this Mac. Skills and hooks remain installed for a later reconnect.',
    },
    {
      name: 'touches nothing local when the service refuses',
      routes: { 'DELETE /v1/keys': { status: 503, json: { error: { code: 'unavailable', message: 'Try again later.' } } } },
      remove: () => HEALTH_NO_KEY,
      removeCalls: 0,
      message: 'Try again later.',
    },
    {
      name: 'reports a dead local copy',
      routes: { 'DELETE /v1/keys': { status: 200, json: { revoked: true } } },
      remove: () => {
        throw '/home/dev/.config/zun.velto/config.json is not valid JSON.';
      },
      removeCalls: 1,
      message: 'The account key is revoked, but its dead local copy could not be removed: /home/dev/.config/zun.velto/config.json is not valid JSON.',
    },
  ])('Revoke $name', async ({ routes, remove, removeCalls, message }) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { backend } = await renderApp({ backend: { remove_agent_key: remove }, routes });
    await connected();
    await userEvent.click(within(panel()).getByRole('button', { name: 'Revoke key' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent(message));
    expect(backend.called('remove_agent_key')).toHaveLength(removeCalls);
  });

  it('Revoke declined does nothing', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(false);
    const { service, backend } = await renderApp();
    await connected();
    await userEvent.click(within(panel()).getByRole('button', { name: 'Revoke key' }));
    expect(service.sent('DELETE', '/v1/keys')).toHaveLength(0);
    expect(backend.called('remove_agent_key')).toHaveLength(0);
  });

  it('Send another test needs an installed key and sends nothing without one', async () => {
    let installed: string | null = null;
    const { service } = await renderApp({ backend: { read_agent_key: () => installed } });
    await connected();
    await userEvent.click(within(panel()).getByRole('button', { name: 'Send another test' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent('No reporting key is installed on this Mac.'));
    expect(service.sent('POST', '/v1/test-run')).toHaveLength(0);

    installed = KEY;
    await userEvent.click(within(panel()).getByRole('button', { name: 'Send another test' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent('Test run sent—check your phone.'));
    expect(service.sent('POST', '/v1/test-run').map((r) => r.headers.authorization)).toEqual([`Bearer ${KEY}`]);
  });
});

describe('panel states', () => {
  it('shows an unreadable setup with Check again, and the start stays disabled', async () => {
    let healthy = false;
    const { backend } = await renderApp({
      backend: {
        inspect_agent_integration: () => {
          if (!healthy) throw '/home/dev/.claude/settings.json is not valid JSON.';
          return HEALTH_READY;
        },
      },
    });
    const alert = await within(panel()).findByRole('alert');
    expect(alert).toHaveTextContent(
      'Could not read the local setup: /home/dev/.claude/settings.json is not valid JSON. Fix or move that file aside, then check again.',
    );
    expect(within(panel()).getByText('Setup needed')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Go ZUN →' })).toBeDisabled();

    healthy = true;
    await userEvent.click(within(panel()).getByRole('button', { name: 'Check again' }));
    await connected();
    expect(backend.called('inspect_agent_integration')).toHaveLength(2);
  });

  it('keeps the newer state when an older refresh answers last', async () => {
    const staleKeys = deferred<Answer>();
    let inspections = 0;
    const { service } = await renderApp({
      backend: {
        inspect_agent_integration: () => {
          if (++inspections === 1) throw '/home/dev/.claude/settings.json is not valid JSON.';
          return HEALTH_READY;
        },
      },
      routes: { 'GET /v1/keys': [() => staleKeys.promise, { status: 200, json: { prefix: PREFIX } }] },
    });
    await userEvent.click(await within(panel()).findByRole('button', { name: 'Check again' }));
    await connected();
    staleKeys.resolve({ status: 200, json: { prefix: 'zun_live_old_' } });
    await act(async () => {
      await service.fetch.mock.results[service.fetch.mock.calls.findIndex(([u]) => String(u).endsWith('/v1/keys'))]!.value;
      await new Promise((settle) => setTimeout(settle, 0));
    });
    expect(within(panel()).getByText('Ready', { selector: '.setup-status' })).toBeInTheDocument();
    expect(within(panel()).queryByText(/zun_live_old_/)).toBeNull();
  });

  it('shows the notes that the health calls for', async () => {
    await renderApp({
      backend: {
        inspect_agent_integration: () => ({
          ...HEALTH_READY,
          keyPrefix: PREFIX,
          envKeyShadowsConfig: true,
          keySource: 'environment',
          artifactVersion: 3,
          bundledArtifactVersion: 1,
          artifactsNewerThanBundled: true,
          artifactsRestoredFromBundle: true,
        }),
      },
    });
    await connected();
    const notes = Array.from(panel().querySelectorAll('.hook-note')).map((n) => n.textContent);
    expect(notes).toEqual([
      `ZUN_KEY exported in your shell overrides the key installed here, so agents send ${PREFIX}… and not the key this Mac stores. Unset that export, or point it at the installed key.`,
      'A newer zun.velto skill and handler (v3) are recorded than this app carries (v1). Every file that was present was kept; anything missing was restored from this app.',
      'Claude session reporting is also installed and runs when Node is available to Claude Code.',
    ]);
    expect(within(panel()).getByRole('alert')).toHaveClass('hook-note');
  });

  it('says when newer artifacts were left alone, and hides the hooks note without the handler', async () => {
    await renderApp({
      backend: {
        inspect_agent_integration: () => ({
          ...HEALTH_READY,
          handler: false,
          artifactVersion: 2,
          artifactsNewerThanBundled: true,
          artifactsRestoredFromBundle: false,
        }),
      },
    });
    await connected();
    const notes = Array.from(panel().querySelectorAll('.hook-note')).map((n) => n.textContent);
    expect(notes).toEqual(['A newer zun.velto skill and handler (v2) are recorded than this app carries (v1). They were left as they are.']);
  });

  it('reads "Checking…" before the health is known', async () => {
    let answer: (value: unknown) => void = () => {};
    await renderApp({ backend: { inspect_agent_integration: () => new Promise((resolve) => (answer = resolve)) } });
    expect(within(panel()).getByText('Checking…')).toHaveClass('setup-status');
    expect(within(panel()).getByText('Checking the installation on this Mac…')).toBeInTheDocument();
    answer(HEALTH_READY);
    await connected();
  });
});
