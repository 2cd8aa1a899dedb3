#!/usr/bin/env node
// Prints, one per line, the service settings that the production build of the front
// end (npm run build) takes from its configuration: apps/desktop/.env and its
// .local/.production variants, or the build's environment. Nothing printed: the build
// runs on the defaults compiled into src/settings.ts. scripts/run starts the offline
// demo then.
//   node scripts/service-settings.mjs [<folder with the .env files>]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadEnv } from 'vite';

// The names read by src/settings.ts.
const NAMES = ['VITE_ZUN_AUTH_URL', 'VITE_ZUN_AUTH_PUBLISHABLE_KEY', 'VITE_ZUN_API_URL'];

const envDir = process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const env = loadEnv('production', envDir, 'VITE_ZUN_');
for (const name of NAMES) {
  if (name in env) console.log(name);
}
