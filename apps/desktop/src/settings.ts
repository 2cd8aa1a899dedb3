// Build-time settings. Each is taken from the build configuration (.env, .env.<mode>
// or the environment of the build) when set there, else from the production default.
// All of them are public values.

export interface Settings {
  /** Base https URL of the auth project. */
  authUrl: string;
  /** The auth project's publishable client key. */
  authPublishableKey: string;
  /** Service API base URL: scheme and host, no path, no trailing slash. */
  apiUrl: string;
}

export const PRODUCTION_DEFAULTS = {
  VITE_ZUN_AUTH_URL: 'https://auth.zun-velto.example',
  VITE_ZUN_AUTH_PUBLISHABLE_KEY: 'sb_publishable_zun_velto_desktop',
  VITE_ZUN_API_URL: 'https://api.zun-velto.example',
} as const;

type SettingName = keyof typeof PRODUCTION_DEFAULTS;

/** The service's public web site (terms and privacy pages). */
export const PUBLIC_SITE_URL = 'https://zun-velto.example';

function pick(source: Partial<Record<string, string | undefined>>, name: SettingName): string {
  const value = source[name] ?? PRODUCTION_DEFAULTS[name];
  if (value.trim() === '') {
    throw new Error(
      `Missing ${name}. Copy apps/desktop/.env.example to apps/desktop/.env and set the public values.`,
    );
  }
  return value;
}

/** Reads the three settings; an empty one throws the "Missing <name>." error. */
export function readSettings(source: Partial<Record<string, string | undefined>>): Settings {
  return {
    authUrl: pick(source, 'VITE_ZUN_AUTH_URL'),
    authPublishableKey: pick(source, 'VITE_ZUN_AUTH_PUBLISHABLE_KEY'),
    apiUrl: pick(source, 'VITE_ZUN_API_URL'),
  };
}

// Vite replaces each of these member reads with its literal value at build time.
export const settings: Settings = readSettings({
  VITE_ZUN_AUTH_URL: import.meta.env.VITE_ZUN_AUTH_URL,
  VITE_ZUN_AUTH_PUBLISHABLE_KEY: import.meta.env.VITE_ZUN_AUTH_PUBLISHABLE_KEY,
  VITE_ZUN_API_URL: import.meta.env.VITE_ZUN_API_URL,
});

/** The stand-in build for tests and demos: its window says so, so that nobody takes its instant sign-in for their account. */
export const DEMO_BUILD = import.meta.env.MODE === 'standin';
