import { describe, expect, it } from 'vitest';
import {
  PREFERRED_CLIENT_KEY,
  WORKSPACES_KEY,
  readPreferredClient,
  readWorkspaces,
  writePreferredClient,
  writeWorkspaces,
} from '../../src/storage';

describe('preferred client', () => {
  it.each([
    [null, 'claude'],
    ['codex', 'codex'],
    ['claude', 'claude'],
    ['Codex', 'claude'],
    [' codex', 'claude'],
    ['"codex"', 'claude'],
  ])('stored %j reads as %s', (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(PREFERRED_CLIENT_KEY, stored);
    expect(readPreferredClient()).toBe(expected);
  });

  it('is written as the bare client name', () => {
    writePreferredClient('codex');
    expect(window.localStorage.getItem(PREFERRED_CLIENT_KEY)).toBe('codex');
  });
});

describe('workspaces', () => {
  it.each([
    ['no entry', null, {}],
    ['a JSON array', '["/a"]', {}],
    ['a JSON text value', '"/a"', {}],
    ['JSON null', 'null', {}],
    ['a number', '12', {}],
    ['unparsable text', '{"octo/one": ', {}],
    ['mixed entries', '{"octo/one": 5, "octo/two": "/src/two", "octo/three": null}', { 'octo/two': '/src/two' }],
    ['an object of paths', '{"Octo/One": "/src/one"}', { 'Octo/One': '/src/one' }],
  ])('%s', (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(WORKSPACES_KEY, stored);
    expect(readWorkspaces()).toEqual(expected);
  });

  it('is written whole as a JSON object', () => {
    writeWorkspaces({ 'octo/one': '/src/one', 'octo/two': '/src/two' });
    expect(JSON.parse(window.localStorage.getItem(WORKSPACES_KEY) ?? '')).toEqual({ 'octo/one': '/src/one', 'octo/two': '/src/two' });
    expect(readWorkspaces()).toEqual({ 'octo/one': '/src/one', 'octo/two': '/src/two' });
  });
});
