import { describe, expect, it } from 'vitest';
import {
  AGENT_TIME_LIMIT_KEY,
  PREFERRED_CLIENT_KEY,
  WORKSPACES_KEY,
  readAgentTimeLimit,
  readPreferredClient,
  readWorkspaces,
  writeAgentTimeLimit,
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

describe('agent time limit', () => {
  it.each([
    ['no entry', null, null],
    ['whole minutes', '45', 45],
    ['one minute', '1', 1],
    ['a whole day', '1440', 1440],
    ['more than a day', '1441', null],
    ['zero', '0', null],
    ['a negative number', '-5', null],
    ['a fraction', '1.5', null],
    ['a leading zero', '05', 5],
    ['surrounding space', ' 5', null],
    ['a JSON text', '"5"', null],
    ['words', 'off', null],
  ])('%s reads as %j', (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(AGENT_TIME_LIMIT_KEY, stored);
    expect(readAgentTimeLimit()).toBe(expected);
  });

  it('is written as bare minutes, and removed when turned off', () => {
    writeAgentTimeLimit(30);
    expect(window.localStorage.getItem(AGENT_TIME_LIMIT_KEY)).toBe('30');
    writeAgentTimeLimit(null);
    expect(window.localStorage.getItem(AGENT_TIME_LIMIT_KEY)).toBeNull();
  });
});
