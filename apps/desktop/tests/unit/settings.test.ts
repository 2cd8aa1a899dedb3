import { describe, expect, it } from 'vitest';
import { PRODUCTION_DEFAULTS, readSettings } from '../../src/settings';

describe('build-time settings', () => {
  it('falls back to the production defaults for settings that are not configured', () => {
    expect(readSettings({})).toEqual({
      authUrl: PRODUCTION_DEFAULTS.VITE_ZUN_AUTH_URL,
      authPublishableKey: PRODUCTION_DEFAULTS.VITE_ZUN_AUTH_PUBLISHABLE_KEY,
      apiUrl: PRODUCTION_DEFAULTS.VITE_ZUN_API_URL,
    });
  });

  it('uses configured values', () => {
    expect(
      readSettings({ VITE_ZUN_AUTH_URL: 'http://127.0.0.1:9', VITE_ZUN_AUTH_PUBLISHABLE_KEY: 'k', VITE_ZUN_API_URL: 'http://127.0.0.1:8' }),
    ).toEqual({ authUrl: 'http://127.0.0.1:9', authPublishableKey: 'k', apiUrl: 'http://127.0.0.1:8' });
  });

  it.each(['VITE_ZUN_AUTH_URL', 'VITE_ZUN_AUTH_PUBLISHABLE_KEY', 'VITE_ZUN_API_URL'])('stops when %s is empty', (name) => {
    expect(() => readSettings({ [name]: '' })).toThrow(
      `Missing ${name}. Copy apps/desktop/.env.example to apps/desktop/.env and set the public values.`,
    );
  });
});
