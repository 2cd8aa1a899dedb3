/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { defineConfig, type Plugin } from 'vite';

const here = path.dirname(fileURLToPath(import.meta.url));
const shellModule = path.join(here, 'src', 'shell', 'index.ts');
const shellDouble = path.join(here, 'tests', 'browser', 'shell-double.ts');

// The browser test build swaps the desktop shell bridge for an in-page double that
// the test drives. No other build contains the double.
function shellDoublePlugin(): Plugin {
  return {
    name: 'zun-shell-double',
    enforce: 'pre',
    resolveId(source, importer) {
      if (!importer || !source.startsWith('.')) return null;
      const target = path.resolve(path.dirname(importer), source).replace(/\.ts$/, '');
      const shellDir = path.dirname(shellModule);
      return target === shellDir || target === path.join(shellDir, 'index') ? shellDouble : null;
    },
  };
}

export default defineConfig(({ mode }) => ({
  base: './',
  plugins: mode === 'browser-test' ? [shellDoublePlugin()] : [],
  esbuild: { jsx: 'automatic' },
  server: {
    // The logo lives in the repository's icons folder.
    fs: { allow: [path.join(here, '..', '..')] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2021',
    // Every asset is a file of its own: the page's policy allows data: images, but
    // the logo is served like the rest of the bundle.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
    // The default 5 s is near what the slowest cases take on a loaded two-core machine.
    testTimeout: 20_000,
    unstubGlobals: true,
  },
}));
