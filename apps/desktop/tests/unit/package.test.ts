import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = join(__dirname, '..', '..');
const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
const lock = JSON.parse(readFileSync(join(root, 'package-lock.json'), 'utf8'));

describe('package manifest', () => {
  it('names the front-end package after the app, in the manifest and the lock', () => {
    expect(manifest.name).toBe('zun-velto-desktop');
    expect(lock.name).toBe('zun-velto-desktop');
    expect(lock.packages[''].name).toBe('zun-velto-desktop');
  });

  it('pins the auth client to the exact locked release', () => {
    const wanted = manifest.dependencies['@supabase/auth-js'];
    expect(wanted).toMatch(/^\d+\.\d+\.\d+$/);
    expect(lock.packages[''].dependencies['@supabase/auth-js']).toBe(wanted);
    expect(lock.packages['node_modules/@supabase/auth-js'].version).toBe(wanted);
  });
});
