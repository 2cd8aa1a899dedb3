// The build step that carries the artifacts in the core library: every byte survives,
// and a manifest without a non-negative integer version stops the build.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { HOOK, MANIFEST, ROOT, SKILL, runProcess, tempDir } from './helpers.mjs';

const SCRIPT = join(ROOT, 'cmake', 'embed_artifacts.cmake');

function embed({ hook = HOOK, skill = SKILL, manifest = MANIFEST, output }) {
  return runProcess('cmake', [`-DHOOK=${hook}`, `-DSKILL=${skill}`, `-DMANIFEST=${manifest}`, `-DOUTPUT=${output}`, '-P', SCRIPT]);
}

// The bytes of one generated array, without the terminating zero that is not part of
// the text.
function arrayBytes(source, name) {
  const match = new RegExp(`const unsigned char ${name}\\[\\] = \\{([^}]*)\\};`).exec(source);
  assert.ok(match, `array ${name}`);
  const bytes = match[1]
    .split(',')
    .map((item) => item.trim())
    .filter(Boolean)
    .map((item) => Number.parseInt(item, 16));
  assert.equal(bytes.pop(), 0);
  return Buffer.from(bytes);
}

describe('embedding the artifacts', { concurrency: 3 }, () => {
  it('carries the three files byte for byte', async () => {
    const output = join(tempDir(), 'embedded.cpp');
    const result = await embed({ output });
    assert.equal(result.code, 0, result.stderr);
    const source = readFileSync(output, 'utf8');
    assert.ok(source.includes('#include "integration/artifacts.h"'));
    for (const name of ['hook_handler', 'skill', 'manifest']) assert.ok(source.includes(`std::string_view ${name}()`), name);
    assert.deepEqual(arrayBytes(source, 'kHookHandler'), readFileSync(HOOK));
    assert.deepEqual(arrayBytes(source, 'kSkill'), readFileSync(SKILL));
    assert.deepEqual(arrayBytes(source, 'kManifest'), readFileSync(MANIFEST));
  });

  it('keeps any byte, and an empty file', async () => {
    const dir = tempDir();
    const binary = join(dir, 'binary');
    const empty = join(dir, 'empty');
    const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    writeFileSync(binary, Buffer.concat([all, Buffer.from('"\\\n??=*/')]));
    writeFileSync(empty, '');
    const output = join(dir, 'embedded.cpp');
    const result = await embed({ hook: binary, skill: empty, output });
    assert.equal(result.code, 0, result.stderr);
    const source = readFileSync(output, 'utf8');
    assert.deepEqual(arrayBytes(source, 'kHookHandler'), readFileSync(binary));
    assert.deepEqual(arrayBytes(source, 'kSkill'), Buffer.alloc(0));
  });

  const manifests = [
    { text: '{"version": 0}\n', ok: true },
    { text: '{"note": "x", "version": 12}\n', ok: true },
    { text: '{"note": "no version"}\n', ok: false },
    { text: '{"version": "1"}\n', ok: false },
    { text: '{"version": 1.5}\n', ok: false },
    { text: '{"version": -1}\n', ok: false },
    { text: '{"version": null}\n', ok: false },
    { text: 'not json\n', ok: false },
    { text: '', ok: false },
  ];
  for (const m of manifests) {
    it(`manifest ${JSON.stringify(m.text)} ${m.ok ? 'builds' : 'stops the build'}`, async () => {
      const dir = tempDir();
      const manifest = join(dir, 'artifact-version.json');
      writeFileSync(manifest, m.text);
      const result = await embed({ manifest, output: join(dir, 'embedded.cpp') });
      if (m.ok) {
        assert.equal(result.code, 0, result.stderr);
      } else {
        assert.notEqual(result.code, 0);
        assert.match(result.stderr, /artifact-version\.json must declare a numeric version/);
      }
    });
  }

  it('names a missing artifact', async () => {
    const dir = tempDir();
    const result = await embed({ skill: join(dir, 'SKILL.md'), output: join(dir, 'embedded.cpp') });
    assert.notEqual(result.code, 0);
    assert.ok(result.stderr.includes(`missing artifact ${join(dir, 'SKILL.md')}`), result.stderr);
  });
});
