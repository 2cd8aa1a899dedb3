import { act } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { start } from '../../src/start';

function page(withRoot: boolean): Document {
  const doc = document.implementation.createHTMLDocument('zun.velto');
  if (withRoot) {
    const root = doc.createElement('div');
    root.id = 'root';
    root.textContent = 'stale';
    doc.body.append(root);
  }
  return doc;
}

describe('start', () => {
  it('fails without a root element', async () => {
    await expect(start(page(false), async () => ({ App: () => null }))).rejects.toThrow('Missing root element.');
  });

  it.each([
    ['a failure with a message', new Error('Missing VITE_ZUN_API_URL. Copy it.'), 'Missing VITE_ZUN_API_URL. Copy it.'],
    ['a failure without a message', new Error(''), 'zun.velto could not start.'],
    ['a failure that is not an error', { reason: 1 }, 'zun.velto could not start.'],
  ])('shows %s in place of the main view', async (_name, failure, text) => {
    const doc = page(true);
    await start(doc, () => Promise.reject(failure));
    const root = doc.getElementById('root');
    expect(root?.innerHTML).toBe(`<main class="center"><p class="error" role="alert">${text}</p></main>`);
  });

  it('renders the main view into the root', async () => {
    const root = document.createElement('div');
    root.id = 'root';
    document.body.append(root);
    await act(async () => {
      await start(document, async () => ({ App: () => <p>main view</p> }));
    });
    expect(document.getElementById('root')?.textContent).toBe('main view');
    root.remove();
  });
});
