// Whole sessions of zun-velto-cli with the agents' real command-line programs, offline:
// the service is the local stand-in, the model a scripted endpoint on 127.0.0.1, the
// origin a local bare repository.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { realAgentsMissing } from './agents.mjs';
import { REPO, runSession } from './session-run.mjs';

const missing = await realAgentsMissing();

describe('the real agent programs', { skip: missing ?? false, timeout: 240_000 }, () => {
  let claude;
  before(async () => {
    claude = await runSession('claude', (worktree) => [
      { tool: 'Write', input: { file_path: path.join(worktree, 'hello.txt'), content: 'hello\n' } },
      {
        text: 'DONE\n\nAdded hello.txt.',
        usage: { input_tokens: 1200, output_tokens: 300, cache_read_input_tokens: 400, cache_creation_input_tokens: 100 },
      },
    ]);
  });
  after(async () => claude?.cleanup());

  test('Claude Code: a Write tool call and DONE open a pull request as before', async () => {
    assert.equal(claude.code, 0, claude.stderr);
    const pulls = claude.state.pullRequests;
    assert.equal(pulls.length, 1);
    assert.equal(pulls[0].repo, REPO);
    assert.match(pulls[0].body, /^DONE\n\nAdded hello\.txt\.\n\nCloses #1/);
    const [item] = claude.journal.items;
    assert.equal(item.status, 'done');
    assert.equal(item.report, `DONE\n\nAdded hello.txt.\n\nDraft pull request: ${pulls[0].url}`);
    const run = claude.state.runs.find((r) => r.sessionId === claude.session.id) ?? claude.state.runs[0];
    assert.equal(run.status, 'done');
  });

  test('Claude Code: the log holds every event line, the tool call among them', async () => {
    const [item] = claude.journal.items;
    const log = await fs.readFile(item.logPath, 'utf8');
    const events = log.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
    const call = events
      .filter((e) => e.type === 'assistant')
      .flatMap((e) => e.message.content)
      .find((c) => c.type === 'tool_use');
    assert.equal(call.name, 'Write');
    assert.equal(events.at(-1).type, 'result');
    assert.equal(events.at(-1).result, 'DONE\n\nAdded hello.txt.');
  });

  test('Claude Code: the usage of the real result event is recorded for the issue and the session', async () => {
    const [item] = claude.journal.items;
    const result = (await fs.readFile(item.logPath, 'utf8')).trim().split('\n').map((l) => JSON.parse(l)).at(-1);
    const { usage } = result;
    assert.deepEqual(item.usage, {
      turns: result.num_turns,
      inputTokens: usage.input_tokens + usage.cache_creation_input_tokens + usage.cache_read_input_tokens,
      cachedInputTokens: usage.cache_read_input_tokens,
      outputTokens: usage.output_tokens,
      costUsd: result.total_cost_usd,
    });
    assert.ok(item.usage.turns >= 2 && item.usage.cachedInputTokens >= 400);
    assert.deepEqual(claude.journal.usage, item.usage);
  });
});

describe('the real Codex program', { skip: missing ?? false, timeout: 240_000 }, () => {
  let codex;
  before(async () => {
    codex = await runSession('codex', () => [
      { shell: 'echo hello > hello.txt' },
      { text: 'DONE\n\nAdded hello.txt.', usage: { input_tokens: 900, input_tokens_details: { cached_tokens: 200 }, output_tokens: 70 } },
    ]);
  });
  after(async () => codex?.cleanup());

  test('Codex: a shell call and DONE open a pull request; the log holds its events', async () => {
    assert.equal(codex.code, 0, codex.stderr);
    assert.equal(codex.state.pullRequests.length, 1);
    const [item] = codex.journal.items;
    assert.equal(item.status, 'done');
    const log = await fs.readFile(item.logPath, 'utf8');
    assert.match(log, /"type":"command_execution"/);
    assert.match(log, /"type":"turn.completed"/);
    // Token usage from the turn's events; Codex reports no cost.
    assert.deepEqual(item.usage, { turns: 1, inputTokens: 1000, cachedInputTokens: 200, outputTokens: 90 });
  });
});
