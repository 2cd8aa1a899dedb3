import { describe, expect, it } from 'vitest';
import { normalizeRemote, sameFullName } from '../../src/remote';
import { pickerStartFor } from '../../src/workspaces';

describe('normalizeRemote', () => {
  it.each([
    ['https form', 'https://github.com/octo/demo', 'octo/demo'],
    ['https form with .git', 'https://github.com/octo/demo.git', 'octo/demo'],
    ['ssh URL form', 'ssh://git@github.com/octo/demo.git', 'octo/demo'],
    ['scp-like form with .git', 'git@github.com:Octo/Demo.git', 'Octo/Demo'],
    ['surrounding white space and a newline', '  git@github.com:octo/demo.git\n', 'octo/demo'],
    ['only one .git dropped', 'https://github.com/octo/demo.git.git', 'octo/demo.git'],
    ['other host', 'https://gitlab.com/octo/demo.git', null],
    ['enterprise host', 'git@github.example.com:octo/demo.git', null],
    ['deeper path', 'https://github.com/octo/demo/tree', null],
    ['trailing slash', 'https://github.com/octo/demo/', null],
    ['missing owner', 'https://github.com//demo', null],
    ['plain http', 'http://github.com/octo/demo', null],
    ['ssh URL without the git user', 'ssh://github.com/octo/demo', null],
    ['scp-like with another user', 'me@github.com:octo/demo', null],
    ['a local path', '/srv/git/demo.git', null],
    ['empty', '', null],
  ])('%s', (_name, remote, expected) => {
    expect(normalizeRemote(remote)).toBe(expected);
  });
});

describe('sameFullName', () => {
  it.each([
    ['octo/demo', 'Octo/Demo', true],
    ['octo/demo', 'octo/demo2', false],
  ])('%s vs %s', (a, b, expected) => {
    expect(sameFullName(a, b)).toBe(expected);
  });
});

describe('where the folder picker starts', () => {
  it('starts in the row’s own folder, else in the folder that holds most other checkouts', () => {
    const cases: [Record<string, string>, string, string | undefined][] = [
      [{ 'octo/one': '/src/one' }, 'octo/one', '/src/one'],
      [{ 'Octo/One': '/src/one' }, 'octo/one', '/src/one'],
      [{ 'octo/one': '/home/dev/src/one', 'octo/two': '/home/dev/src/two/', 'octo/x': '/tmp/x' }, 'octo/three', '/home/dev/src'],
      [{ 'octo/one': 'C:\\src\\one' }, 'octo/three', 'C:\\src'],
      [{ 'octo/one': '/one' }, 'octo/three', undefined],
      [{}, 'octo/three', undefined],
    ];
    for (const [workspaces, name, start] of cases) expect(pickerStartFor(workspaces, name)).toBe(start);
  });
});
