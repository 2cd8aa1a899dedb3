import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';

// findBy/waitFor give up after 1 s by default; on a loaded two-core machine a render
// with its effects can take longer than that without anything being wrong.
configure({ asyncUtilTimeout: 5_000 });

// The page's texts are written for macOS; tests of other platforms say so (setPlatform).
beforeEach(() => {
  Object.defineProperty(window.navigator, 'platform', { value: 'MacIntel', configurable: true });
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});
