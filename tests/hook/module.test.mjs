// The handler as a module: what an import does and does not do, its exported
// issue-resolution functions, and where its configuration comes from.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { Readable } from 'node:stream';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import { HOOK, STATE_FOLDER, makeRepo, makeSandbox, runHook, runProcess, startService, tempDir } from './helpers.mjs';

// The module reads its configuration when it loads: give this process a home of its
// own and no reporting variables before importing it.
const ownBox = makeSandbox();
process.env.HOME = ownBox.home;
process.env.XDG_CONFIG_HOME = join(ownBox.home, '.config');
process.env.TMPDIR = ownBox.tmp;
for (const name of Object.keys(process.env)) if (name.startsWith('ZUN_')) delete process.env[name];
const hook = await import(pathToFileURL(HOOK).href);

const HOOK_URL = pathToFileURL(HOOK).href;

// inspectIssue(folder) in a fresh process, as an installer would call it.
async function inspectIn(folder, env) {
  const program = `import { inspectIssue } from ${JSON.stringify(HOOK_URL)};\nprocess.stdout.write(JSON.stringify(await inspectIssue(process.argv[1])));`;
  const result = await runProcess(process.execPath, ['--input-type=module', '-e', program, folder], { env });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stderr, '');
  return JSON.parse(result.stdout);
}

let service;
before(async () => {
  service = await startService();
});
after(() => service.close());

describe('importing the module', { concurrency: 3 }, () => {
  it('reads no standard input and handles no event', async () => {
    const box = makeSandbox();
    const repo = await makeRepo({ branch: 'feat/35-foo' });
    const event = JSON.stringify({ hook_event_name: 'SessionStart', session_id: 'imported', cwd: repo });
    const program =
      `const hook = await import(${JSON.stringify(HOOK_URL)});\n` +
      `await new Promise((resolve) => setTimeout(resolve, 50));\n` +
      `const chunks = [];\nfor await (const chunk of process.stdin) chunks.push(chunk);\n` +
      `process.stdout.write(JSON.stringify({ exports: Object.keys(hook).sort(), input: Buffer.concat(chunks).toString() }));`;
    // A service of its own: the other tests of this group use the shared one meanwhile.
    const own = await startService();
    const result = await runProcess(process.execPath, ['--input-type=module', '-e', program], {
      env: box.env({ ZUN_KEY: 'k', ZUN_API: own.api }),
      input: event,
    }).finally(() => own.close());
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stderr, '');
    const seen = JSON.parse(result.stdout);
    assert.equal(seen.input, event);
    for (const name of ['ISSUE_FIX_HINT', 'currentBranch', 'inspectIssue', 'resolveIssue', 'unresolvedIssueHint']) {
      assert.ok(seen.exports.includes(name), name);
    }
    assert.equal(own.requests.length, 0);
    assert.equal(existsSync(box.stateDir), false);
  });

  it('handles events on a Node without process.getBuiltinModule (before 20.16)', async () => {
    const box = makeSandbox();
    const repo = await makeRepo({ branch: 'feat/35-foo' });
    const older = join(box.root, 'older-node.mjs');
    writeFileSync(older, 'delete process.getBuiltinModule;\n');
    const event = JSON.stringify({ hook_event_name: 'SessionStart', session_id: 'older', cwd: repo });
    const result = await runProcess(process.execPath, ['--import', pathToFileURL(older).href, HOOK], {
      env: box.env({ ZUN_KEY: 'k', ZUN_API: service.api }),
      input: event,
    });
    assert.equal(result.code, 0);
    assert.match(result.stderr, /^zun-hook: reporting run run-\d+ for acme\/tool#35\n$/);
    assert.equal(box.readState('older').lastStatus, 'running');
  });

  it('handles events when started through a symbolic link or as an installed copy', async () => {
    const box = makeSandbox();
    const repo = await makeRepo({ branch: 'feat/35-foo' });
    const link = join(box.root, 'linked-hook.mjs');
    symlinkSync(HOOK, link);
    const installed = join(box.home, '.config', 'zun.velto', 'zun-hook.mjs');
    mkdirSync(dirname(installed), { recursive: true });
    copyFileSync(HOOK, installed);
    const env = box.env({ ZUN_KEY: 'k', ZUN_API: service.api });
    for (const [script, id] of [[link, 'via-link'], [installed, 'via-copy']]) {
      const result = await runHook({ hook_event_name: 'SessionStart', session_id: id, cwd: repo }, { env, script });
      assert.equal(result.code, 0);
      assert.match(result.stderr, /^zun-hook: reporting run run-\d+ for acme\/tool#35\n$/);
      assert.equal(box.readState(id).lastStatus, 'running');
    }
  });
});

describe('readHookInput', { concurrency: 3 }, () => {
  it('never reads a terminal', async () => {
    const terminal = {
      isTTY: true,
      [Symbol.asyncIterator]() {
        throw new Error('a terminal was read');
      },
    };
    assert.equal(await hook.readHookInput(terminal), null);
  });

  it('reads the whole stream as trimmed UTF-8', async () => {
    const bytes = Buffer.from('  {"hook_event_name":"SessionStart","x":"\u00e9\u2026"}\n');
    const stream = Readable.from([bytes.subarray(0, 40), bytes.subarray(40)]);
    assert.equal(await hook.readHookInput(stream), '{"hook_event_name":"SessionStart","x":"\u00e9\u2026"}');
  });
});

describe('ZUN_ISSUE', { concurrency: 3 }, () => {
  const cases = [
    { value: 'acme/tool#12', where: 'repo', issue: 'acme/tool#12' },
    { value: 'other/lib#9', where: 'repo', issue: 'other/lib#9' },
    { value: '12', where: 'repo', issue: 'acme/tool#12' },
    { value: '#12', where: 'repo', issue: 'acme/tool#12' },
    { value: '  #12  ', where: 'repo', issue: 'acme/tool#12' },
    { value: 'https://github.com/acme/tool/issues/12', where: 'repo', issue: 'acme/tool#12' },
    { value: 'the parser bug', where: 'repo', issue: 'the parser bug' },
    { value: '12', where: 'outside', issue: '12' },
    { value: '#12', where: 'outside', issue: '#12' },
    { value: 'acme/tool#12', where: 'outside', issue: 'acme/tool#12' },
    { value: '12', where: 'no origin', issue: '12' },
  ];
  for (const c of cases) {
    it(`${JSON.stringify(c.value)} ${c.where === 'repo' ? 'in a checkout of acme/tool' : c.where} gives ${c.issue}`, async () => {
      const box = makeSandbox();
      const folder =
        c.where === 'outside' ? box.root : await makeRepo({ branch: 'feat/35-foo', remote: c.where === 'no origin' ? null : undefined });
      const record = await inspectIn(folder, box.env({ ZUN_ISSUE: c.value }));
      assert.equal(record.issue, c.issue);
      assert.equal(record.source, 'env');
      assert.equal(record.inRepo, c.where !== 'outside');
    });
  }

  it('an empty or blank value falls through to the branch', async () => {
    const box = makeSandbox();
    const repo = await makeRepo({ branch: 'feat/35-foo' });
    for (const value of ['', '   ']) {
      const record = await inspectIn(repo, box.env({ ZUN_ISSUE: value }));
      assert.deepEqual(record, { issue: 'acme/tool#35', source: 'branch', repo: 'acme/tool', branch: 'feat/35-foo', inRepo: true });
    }
  });
});

describe('inspectIssue from the Git context', { concurrency: 3 }, () => {
  const PR = (reference) => JSON.stringify({ closingIssuesReferences: reference === undefined ? [] : [reference] });
  const full = { number: 5, repository: { name: 'lib', owner: { login: 'other' } } };
  const cases = [
    { name: 'feat/35-foo', branch: 'feat/35-foo', issue: 'acme/tool#35', source: 'branch' },
    { name: 'a "#" anywhere', branch: 'fix-#41-crash', issue: 'acme/tool#41', source: 'branch' },
    { name: 'issue-N, any case', branch: 'ISSUE-7-docs', issue: 'acme/tool#7', source: 'branch' },
    { name: 'gh_N', branch: 'topic/gh_42', issue: 'acme/tool#42', source: 'branch' },
    { name: 'digits at the start', branch: '99_thing', issue: 'acme/tool#99', source: 'branch' },
    { name: 'digits without a separator', branch: 'release-2024', issue: null, source: null },
    { name: 'the pull request closes an issue', branch: 'main', gh: PR(full), issue: 'other/lib#5', source: 'pr' },
    { name: 'a reference without an owner', branch: 'main', gh: PR({ number: 5, repository: { name: 'lib' } }), issue: null, source: null },
    { name: 'a pull request that closes nothing', branch: 'main', gh: PR(), issue: null, source: null },
    { name: 'gh answering garbage', branch: 'main', gh: 'not json', issue: null, source: null },
    { name: 'gh slower than its limit', branch: 'main', ghSleep: '30', issue: null, source: null },
    { name: 'no origin, but a pull request', branch: 'feat/35-foo', remote: null, gh: PR(full), issue: 'other/lib#5', source: 'pr', repo: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const box = makeSandbox();
      const repo = await makeRepo({ branch: c.branch, remote: c.remote });
      const env = box.env({ ...(c.gh ? { FAKE_GH_JSON: c.gh } : {}), ...(c.ghSleep ? { FAKE_GH_SLEEP: c.ghSleep } : {}) });
      const record = await inspectIn(repo, env);
      assert.deepEqual(record, {
        issue: c.issue,
        source: c.source,
        repo: c.repo === undefined ? 'acme/tool' : c.repo,
        branch: c.branch,
        inRepo: true,
      });
    });
  }

  it('outside a work tree: nothing, and gh is not asked', async () => {
    const box = makeSandbox();
    const record = await inspectIn(box.root, box.env({ FAKE_GH_JSON: PR(full) }));
    assert.deepEqual(record, { issue: null, source: null, repo: null, branch: null, inRepo: false });
  });

  it('a missing folder is not a work tree', async () => {
    const box = makeSandbox();
    const record = await inspectIn(join(box.root, 'missing'), box.env({ FAKE_GH_JSON: PR(full) }));
    assert.deepEqual(record, { issue: null, source: null, repo: null, branch: null, inRepo: false });
  });

  describe('places where HEAD names a branch but there is no work tree, or no commit yet', { concurrency: 3 }, () => {
    const cases = [
      {
        name: 'the .git folder of a checkout',
        folder: async () => join(await makeRepo({ branch: 'feat/35-foo' }), '.git'),
        record: { issue: null, source: null, repo: null, branch: null, inRepo: false },
      },
      {
        name: 'a bare repository',
        folder: async () => {
          const bare = join(tempDir(), 'bare.git');
          await runProcess('git', ['init', '-q', '--bare', '-b', 'feat/35-foo', bare]);
          return bare;
        },
        record: { issue: null, source: null, repo: null, branch: null, inRepo: false },
      },
      {
        name: 'a checkout without a commit',
        folder: async () => {
          const fresh = join(tempDir(), 'fresh');
          await runProcess('git', ['init', '-q', '-b', 'feat/35-foo', fresh]);
          await runProcess('git', ['-C', fresh, 'remote', 'add', 'origin', 'git@example.com:acme/tool.git']);
          return fresh;
        },
        record: { issue: null, source: null, repo: 'acme/tool', branch: null, inRepo: true },
      },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const folder = await c.folder();
        assert.equal(await hook.currentBranch(folder), null);
        assert.deepEqual(await inspectIn(folder, makeSandbox().env()), c.record);
      });
    }
  });

  it('currentBranch and resolveIssue agree with inspectIssue; a detached HEAD has no branch', async () => {
    const repo = await makeRepo({ branch: 'fix/12-bar' });
    assert.equal(await hook.currentBranch(repo), 'fix/12-bar');
    assert.equal(await hook.resolveIssue(repo), 'acme/tool#12');
    const detached = await makeRepo({ branch: 'main' });
    const { git } = await import('./helpers.mjs');
    await git(detached, 'checkout', '-q', '--detach');
    assert.equal(await hook.currentBranch(detached), null);
    assert.equal(await hook.currentBranch(tempDir()), null);
  });
});

describe('pure helpers', () => {
  it('reduces a remote URL to owner/repo', () => {
    const cases = [
      ['git@github.com:acme/tool.git', 'acme/tool'],
      ['https://github.com/acme/tool', 'acme/tool'],
      ['https://github.com/acme/tool.git/', 'acme/tool'],
      ['https://github.com/acme/tool/', 'acme/tool'],
      ['ssh://git@example.com:2222/acme/tool.git', 'acme/tool'],
      ['/srv/git/acme/tool.git\n', 'acme/tool'],
      ['https://gitlab.example/group/sub/proj.git', 'sub/proj'],
      ['https://github.com/acme/tool.git.git', 'acme/tool.git'],
      ['tool', null],
      ['', null],
      [null, null],
    ];
    for (const [url, repo] of cases) assert.equal(hook.repoFromRemote(url), repo, String(url));
  });

  it('reads issue numbers from branch names with the built-in patterns', () => {
    const cases = [
      ['feat/35-foo', '35'],
      ['35-foo', '35'],
      ['feat/35_foo', '35'],
      ['x#7', '7'],
      ['#8-and/9-both', '8'],
      ['issue12', '12'],
      ['Issue_13', '13'],
      ['gh-14', '14'],
      ['feature/foo-15', null],
      ['v2.0', null],
      ['main', null],
      ['HEAD', null],
      [null, null],
    ];
    for (const [branch, number] of cases) assert.equal(hook.issueNumberFromBranch(branch), number, String(branch));
  });

  it('explains why nothing resolved', () => {
    const cases = [
      [{ inRepo: false, repo: 'a/b', branch: 'x' }, 'this directory is not a git repository'],
      [{ inRepo: true, repo: null, branch: 'x' }, 'this repository has no GitHub `origin` remote'],
      [{ inRepo: true, repo: 'a/b', branch: null }, 'HEAD is detached, so there is no branch name to read an issue from'],
      [{ inRepo: true, repo: 'a/b', branch: 'main' }, 'nothing on branch `main` points at an issue'],
    ];
    for (const [record, hint] of cases) assert.equal(hook.unresolvedIssueHint(record), hint);
    assert.equal(
      hook.ISSUE_FIX_HINT,
      'Name the branch for the issue (e.g. feat/123-thing), or set ZUN_ISSUE=owner/repo#123.',
    );
  });

  it("keeps state files inside this user's state folder of the temporary folder", () => {
    const cases = [
      ['abc', 'abc.json'],
      ['a/b.c', 'a_b_c.json'],
      ['../../x', '______x.json'],
      ['', '.json'],
      ['a\u{1F600}b', 'a_b.json'],
      ['\uD800x', '_x.json'],
    ];
    for (const [id, file] of cases) {
      const path = hook.stateFilePath(id);
      assert.equal(basename(path), file);
      assert.equal(dirname(path), join(ownBox.tmp, STATE_FOLDER));
    }
  });
});

describe('configuration', () => {
  function home(files) {
    const box = makeSandbox();
    for (const [relative, content] of Object.entries(files)) box.writeConfig(relative, content);
    return box.home;
  }
  const PRIMARY = '.config/zun.velto/config.json';
  const SECOND = '.config/zun-velto/config.json';
  const THIRD = '.zun-velto.json';
  const DEFAULTS = { key: '', api: 'https://api.zun-velto.example/v1', agent: 'claude-code' };

  const cases = [
    { name: 'nothing anywhere', env: {}, files: {}, expect: DEFAULTS },
    {
      name: 'the configuration file',
      env: {},
      files: { [PRIMARY]: { key: 'fk', api: 'https://file.example/v1', agent: 'file-agent' } },
      expect: { key: 'fk', api: 'https://file.example/v1', agent: 'file-agent' },
    },
    {
      name: 'environment wins over the file',
      env: { ZUN_KEY: 'ek', ZUN_API: 'https://env.example/v1', ZUN_AGENT: 'env-agent' },
      files: { [PRIMARY]: { key: 'fk', api: 'https://file.example/v1', agent: 'file-agent' } },
      expect: { key: 'ek', api: 'https://env.example/v1', agent: 'env-agent' },
    },
    {
      name: 'empty variables count as unset',
      env: { ZUN_KEY: '', ZUN_API: '', ZUN_AGENT: '', ZUN_CONFIG: '' },
      files: { [PRIMARY]: { key: 'fk' } },
      expect: { ...DEFAULTS, key: 'fk' },
    },
    { name: 'ZUN_CONFIG comes first', env: { ZUN_CONFIG: 'CUSTOM' }, files: { custom: { key: 'ck' }, [PRIMARY]: { key: 'fk' } }, expect: { ...DEFAULTS, key: 'ck' } },
    { name: 'a missing ZUN_CONFIG is skipped', env: { ZUN_CONFIG: 'MISSING' }, files: { [PRIMARY]: { key: 'fk' } }, expect: { ...DEFAULTS, key: 'fk' } },
    { name: 'an unparsable candidate is skipped', env: {}, files: { [PRIMARY]: '{ nope', [SECOND]: { key: 'sk' } }, expect: { ...DEFAULTS, key: 'sk' } },
    { name: 'the third candidate', env: {}, files: { [THIRD]: { agent: 'third' } }, expect: { ...DEFAULTS, agent: 'third' } },
    { name: 'the first parsable candidate ends the search', env: {}, files: { [PRIMARY]: { api: 'https://a.example/v1' }, [SECOND]: { key: 'sk' } }, expect: { ...DEFAULTS, api: 'https://a.example/v1' } },
    { name: 'a non-object file contributes nothing and ends the search', env: {}, files: { [PRIMARY]: '[1]', [SECOND]: { key: 'sk' } }, expect: DEFAULTS },
    { name: 'non-text members are ignored', env: {}, files: { [PRIMARY]: { key: 5, api: null, agent: '' } }, expect: DEFAULTS },
    { name: 'trailing slashes leave the API base', env: { ZUN_API: 'http://127.0.0.1:9/v1//' }, files: {}, expect: { ...DEFAULTS, api: 'http://127.0.0.1:9/v1' } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const folder = home(c.files);
      const env = { ...c.env };
      if (env.ZUN_CONFIG === 'CUSTOM') env.ZUN_CONFIG = join(folder, 'custom');
      if (env.ZUN_CONFIG === 'MISSING') env.ZUN_CONFIG = join(folder, 'missing.json');
      assert.deepEqual({ ...hook.loadConfig(env, folder) }, c.expect);
    });
  }

  it('the module exports the default API base and read its configuration at load', () => {
    assert.equal(hook.DEFAULT_API_BASE, 'https://api.zun-velto.example/v1');
    assert.deepEqual({ ...hook.config }, DEFAULTS);
  });

  it('a running handler takes key, API base and agent from the configuration file', async () => {
    const box = makeSandbox();
    const repo = await makeRepo({ branch: 'feat/35-foo' });
    box.writeConfig(PRIMARY, { key: 'from-file', api: service.api, agent: 'file-agent' });
    const seenBefore = service.requests.length;
    const result = await runHook({ hook_event_name: 'SessionStart', session_id: 'cfg', cwd: repo }, { env: box.env() });
    assert.equal(result.code, 0);
    const request = service.requests[seenBefore];
    assert.equal(request.headers.authorization, 'Bearer from-file');
    assert.equal(request.body.agent, 'file-agent');
  });
});
