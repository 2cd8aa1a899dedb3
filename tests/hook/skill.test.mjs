// The pickup skill and the artifact manifest: fixed texts, section order, and shell
// examples that really talk to a service.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import { HOOK, MANIFEST, SKILL, makeSandbox, runProcess, startService } from './helpers.mjs';

const skill = readFileSync(SKILL, 'utf8');

const DESCRIPTION =
  "Pick up and implement a GitHub issue now, reporting the run to zun.velto so it surfaces on the developer's phone. " +
  'Use when handed an issue to work (`/zun-velto #33` in Claude or `$zun-velto #33` in Codex), when asked to pick up a ' +
  '`ready-for-agent` issue, or when implementation has begun and nothing already reports it (no zun-hook session hook). ' +
  'This performs the issue work in the current session; it does not create monitoring automation.';

const HEADINGS = [
  '# zun.velto: pick up and implement an issue',
  "## Which mode you're in",
  '## Claim - the first action after choosing an issue',
  '## Preflight - avoid duplicate reporting, then resolve context',
  '## 1. Create the run (`running`) - on pickup, before you start work',
  '## 2. Implement the issue',
  '## 3. Progress line (optional) - overwrite as you go',
  '## 4. Finish the run (`done` / `failed`) - when the work resolves',
  '## Rules',
];

// The front matter as [key, raw value] pairs. Every value is a YAML double-quoted
// scalar without escapes, which reads the same as a JSON string.
function frontMatter(text) {
  assert.ok(text.startsWith('---\n'), 'the skill starts with its front matter');
  const end = text.indexOf('\n---\n', 4);
  assert.ok(end > 0, 'the front matter is closed');
  return text
    .slice(4, end)
    .split('\n')
    .map((line) => {
      const match = /^([A-Za-z-]+): (.*)$/.exec(line);
      assert.ok(match, `front matter line: ${line}`);
      return [match[1], match[2]];
    });
}

function bodyOf(text) {
  return text.slice(text.indexOf('\n---\n', 4) + 5);
}

// Markdown lines outside fenced code blocks, and the fenced blocks themselves.
function split(markdown) {
  const prose = [];
  const blocks = [];
  let block = null;
  for (const line of markdown.split('\n')) {
    const fence = /^\s*```(\w*)\s*$/.exec(line);
    if (fence && block === null) {
      block = { lang: fence[1], lines: [] };
    } else if (fence) {
      blocks.push({ lang: block.lang, text: block.lines.join('\n').replace(/^ {2}/gm, '') });
      block = null;
    } else if (block) {
      block.lines.push(line);
    } else {
      prose.push(line);
    }
  }
  assert.equal(block, null, 'every code fence is closed');
  return { prose, blocks };
}

describe('skill front matter', () => {
  it('holds exactly name, description and argument-hint, in that order', () => {
    const entries = frontMatter(skill);
    assert.deepEqual(
      entries.map(([key]) => key),
      ['name', 'description', 'argument-hint'],
    );
    const values = Object.fromEntries(entries);
    assert.equal(values.name, 'zun-velto');
    assert.equal(values['argument-hint'], '"[issue]"');
    assert.ok(/^"[^"\\]*"$/.test(values.description), 'description is a plain double-quoted scalar');
    assert.equal(JSON.parse(values.description), DESCRIPTION);
  });

  it('never disables model invocation', () => {
    assert.ok(!frontMatter(skill).some(([key]) => key === 'disable-model-invocation'));
  });
});

describe('skill body', () => {
  const { prose, blocks } = split(bodyOf(skill));
  // Prose with line breaks and indentation folded to single spaces.
  const text = prose.join('\n').replace(/\s+/g, ' ');

  it('has every section heading, exact and in order', () => {
    assert.deepEqual(
      prose.filter((line) => /^#{1,6} /.test(line)),
      HEADINGS,
    );
  });

  it('states the fixed rules', () => {
    const literals = [
      '`running -> done | failed`',
      '`needs_input`',
      'exactly one issue in the current session',
      'The word "velto" names the reporting product',
      '"Create a scheduled task named zun.velto pickup that runs /zun-velto every 5 minutes...",',
      'do not add `disable-model-invocation: true`',
      '`gh issue list --label ready-for-agent --state open`',
      'go straight to the claim',
      'still run the preflight',
      '`in-progress`',
      'removing an absent label is a no-op',
      'The claim is an advisory lock, not a transactional one',
      'zun-hook lifecycle hooks',
      '`ZUN_KEY` if set, else the `key` field of `~/.config/zun.velto/config.json`',
      '`ZUN_ISSUE`',
      '**API base**: `ZUN_API` if set, else `https://api.zun-velto.example/v1`',
      '`codex` when you are running in Codex, otherwise `claude-code`',
      'must not replace, narrow, postpone or interrupt the implementation',
      'One latest line, never a log. Send `PATCH $API/runs/<id>` with `{"status":"running","progress":"<one line>"}`',
      '`{"status":"needs_input","progress":"<the question>"}`',
      'The question goes into `progress`, not into the report.',
      'The finish is what triggers the developer\'s phone notification.',
      '`queued -> running -> done | failed | needs_input`',
      '`needs_input -> running` only. A finished run is terminal.',
      '**One run per issue**',
      'On `failed` or `needs_input`, leave it',
    ];
    for (const literal of literals) assert.ok(text.includes(literal), literal);
    assert.ok(prose.includes('$ARGUMENTS'), 'the arguments placeholder has a line of its own');
    const claim = blocks.find((block) => block.text.startsWith('gh issue edit'));
    assert.equal(claim?.text, 'gh issue edit <N> --remove-label ready-for-agent --add-label in-progress');
  });

  it('uses the handler\'s default API base', async () => {
    const { DEFAULT_API_BASE } = await import(pathToFileURL(HOOK).href);
    const bases = new Set(skill.match(/https:\/\/[^\s"`}]+/g));
    assert.deepEqual([...bases], [DEFAULT_API_BASE]);
  });

  it('creates the run with the fixed headers and body, and finishes it without an idempotency key', () => {
    const create = blocks.find((block) => block.text.includes('curl -s -X POST "$API/runs"'));
    assert.ok(create);
    for (const part of [
      'API="${ZUN_API:-https://api.zun-velto.example/v1}"',
      '-H "Authorization: Bearer $KEY"',
      '-H "Content-Type: application/json"',
      '-H "Idempotency-Key: $(uuidgen)"',
      `-d '{"issue_id":"owner/repo#N","title":"<issue title>","agent":"<agent>","status":"running"}'`,
    ]) {
      assert.ok(create.text.includes(part), part);
    }
    const finish = blocks.find((block) => block.text.includes('"status":"done"'));
    assert.ok(finish.text.startsWith('curl -s -X PATCH "$API/runs/<id>"'));
    assert.ok(finish.text.includes(`-d '{"status":"done","progress":"<final line>","report":"<short markdown: what changed + PR link>"}'`));
    assert.ok(!finish.text.includes('Idempotency-Key'));
  });
});

describe('skill shell examples', () => {
  const { blocks } = split(bodyOf(skill));
  const create = blocks.find((block) => block.text.includes('curl -s -X POST "$API/runs"')).text;
  const progress = blocks.find((block) => block.text.includes('"status":"running","progress"')).text;
  const finish = blocks.find((block) => block.text.includes('"status":"done"')).text;
  const programs = [...create.matchAll(/node -pe '([^']+)'/g)].map((match) => match[1]);

  let service;
  before(async () => {
    service = await startService();
  });
  after(() => service.close());

  // A home with the reporting configuration and, where the system has none, a
  // `uuidgen` on PATH.
  function sandbox(config) {
    const box = makeSandbox();
    if (config !== undefined) box.writeConfig('.config/zun.velto/config.json', config);
    const uuidgen = join(box.bin, 'uuidgen');
    try {
      execFileSync('sh', ['-c', 'command -v uuidgen'], { stdio: 'ignore' });
    } catch {
      writeFileSync(uuidgen, `#!/bin/sh\nexec "${process.execPath}" -e 'console.log(require("crypto").randomUUID())'\n`);
      chmodSync(uuidgen, 0o755);
    }
    return box;
  }

  it('has two one-line node programs: the key and the run id', () => {
    assert.equal(programs.length, 2);
  });

  it('reads the key from the configuration file', async () => {
    const cases = [
      { config: { key: 'zk_live_1', api: 'x' }, out: 'zk_live_1\n' },
      { config: { api: 'x' }, out: '\n' },
    ];
    for (const c of cases) {
      const box = sandbox(c.config);
      const result = await runProcess(process.execPath, ['-pe', programs[0]], { env: box.env() });
      assert.equal(result.code, 0, result.stderr);
      assert.equal(result.stdout, c.out);
    }
  });

  it('reads the run id from the answer', async () => {
    const result = await runProcess(process.execPath, ['-pe', programs[1]], { input: '{"id":"run-77","status":"running"}' });
    assert.equal(result.stdout, 'run-77\n');
  });

  it('run as written, they create, update and finish a run', async () => {
    const cases = [
      { name: 'key from the file', config: { key: 'file-key' }, env: {}, bearer: 'Bearer file-key' },
      { name: 'ZUN_KEY wins', config: { key: 'file-key' }, env: { ZUN_KEY: 'env-key' }, bearer: 'Bearer env-key' },
      { name: 'no key at all', config: undefined, env: {}, bearer: 'Bearer' },
    ];
    for (const c of cases) {
      const box = sandbox(c.config);
      const script = [create, progress.replaceAll('<id>', '$RUN_ID'), finish.replaceAll('<id>', '$RUN_ID')].join('\n');
      const seen = service.requests.length;
      const result = await runProcess('bash', ['-c', script], {
        env: box.env({ ZUN_API: service.api, ...c.env }),
      });
      assert.equal(result.code, 0, `${c.name}: ${result.stderr}`);
      const requests = service.requests.slice(seen);
      assert.equal(requests.length, 3, c.name);
      const [post, update, done] = requests;
      const runId = result.stdout.split('\n')[0];
      assert.match(runId, /^run-\d+$/);
      assert.equal(post.method, 'POST');
      assert.equal(post.url, '/v1/runs');
      assert.equal(post.headers.authorization.trim(), c.bearer);
      assert.equal(post.headers['content-type'], 'application/json');
      assert.match(post.headers['idempotency-key'], /^[0-9a-fA-F-]{36}$/);
      assert.deepEqual(post.body, { issue_id: 'owner/repo#N', title: '<issue title>', agent: '<agent>', status: 'running' });
      assert.deepEqual(
        [update.method, update.url, update.body],
        ['PATCH', `/v1/runs/${runId}`, { status: 'running', progress: '<one line>' }],
      );
      assert.deepEqual(
        [done.method, done.url, done.body],
        ['PATCH', `/v1/runs/${runId}`, { status: 'done', progress: '<final line>', report: '<short markdown: what changed + PR link>' }],
      );
      assert.equal(done.headers['idempotency-key'], undefined);
      assert.equal(done.headers.authorization.trim(), c.bearer);
    }
  });
});

describe('artifact manifest', () => {
  it('has the fixed content, two-space indentation and a final newline', () => {
    const expected =
      '{\n' +
      '  "version": 3,\n' +
      '  "note": "Monotonic version of the zun.velto local integration artifacts: the zun-velto skill directory and the Claude lifecycle handler. Both the CLI and the desktop installer read this file, record it at ~/.config/zun.velto/.zun-artifact.json, and refuse to overwrite an installed set whose recorded version is newer. Raise it in the same change that alters those artifacts."\n' +
      '}\n';
    assert.equal(readFileSync(MANIFEST, 'utf8'), expected);
  });
});
