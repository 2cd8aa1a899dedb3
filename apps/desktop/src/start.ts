// Page start: renders the main view into #root, or shows why it could not.
import { createElement, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

export type LoadMainView = () => Promise<{ App: ComponentType }>;

function showStartFailure(root: HTMLElement, failure: unknown): void {
  const message =
    failure instanceof Error && failure.message
      ? failure.message
      : typeof failure === 'string' && failure
        ? failure
        : 'zun.velto could not start.';
  const doc = root.ownerDocument;
  const main = doc.createElement('main');
  main.className = 'center';
  const line = doc.createElement('p');
  line.className = 'error';
  line.setAttribute('role', 'alert');
  line.textContent = message;
  main.append(line);
  root.replaceChildren(main);
}

/** Loads the main view's script and renders it into the element with id "root". */
export async function start(doc: Document, loadMainView: LoadMainView): Promise<void> {
  const root = doc.getElementById('root');
  if (!root) throw new Error('Missing root element.');
  try {
    const { App } = await loadMainView();
    createRoot(root).render(createElement(App));
  } catch (failure) {
    showStartFailure(root, failure);
  }
}
