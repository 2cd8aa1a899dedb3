import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';

// The page's texts are written for macOS; tests of other platforms say so (setPlatform).
beforeEach(() => {
  Object.defineProperty(window.navigator, 'platform', { value: 'MacIntel', configurable: true });
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});
