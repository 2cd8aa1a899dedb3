import { describe, expect, it } from 'vitest';
import { cutLines, readTranscript } from '../../src/transcript';

const lines = (...events: unknown[]) => events.map((event) => (typeof event === 'string' ? event : JSON.stringify(event))).join('\n');

describe('the agent transcript', () => {
  it('reads Claude Code stream-json: messages, one line per tool call, results cut short, errors marked', () => {
    const log = lines(
      { type: 'system', subtype: 'init', session_id: 'x', tools: ['Bash'] },
      { type: 'assistant', message: { id: 'm1', content: [{ type: 'text', text: 'I will look at the list first.' }] } },
      { type: 'assistant', message: { id: 'm2', content: [{ type: 'tool_use', id: 't1', name: 'Read', input: { file_path: 'src/list.ts' } }] } },
      { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', content: 'a\nb\nc\nd\ne\nf' }] } },
      { type: 'assistant', message: { id: 'm3', content: [{ type: 'tool_use', id: 't2', name: 'Bash', input: { command: "bash -lc 'npm test'" } }] } },
      { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't2', is_error: true, content: [{ type: 'text', text: 'Exit code 1\nFAIL list.test.ts' }] }] } },
      { type: 'assistant', message: { id: 'm4', content: [{ type: 'tool_use', id: 't3', name: 'mcp__github__comment', input: {} }] } },
      { type: 'result', subtype: 'error_max_turns', is_error: true, result: '' },
    );
    expect(readTranscript(log)).toEqual([
      { kind: 'message', text: 'I will look at the list first.' },
      { kind: 'tool', text: 'Read src/list.ts' },
      { kind: 'output', text: 'a\nb\nc\nd\n… 2 more lines' },
      { kind: 'tool', text: 'Ran `npm test`' },
      { kind: 'error', text: 'Exit code 1\nFAIL list.test.ts' },
      { kind: 'tool', text: 'Used mcp__github__comment' },
      { kind: 'error', text: 'error_max_turns' },
    ]);
  });

  it('reads Codex JSON events the same way', () => {
    const log = lines(
      { type: 'thread.started', thread_id: 't' },
      { type: 'turn.started' },
      { type: 'item.completed', item: { id: 'i0', type: 'reasoning', text: 'thinking' } },
      { type: 'item.completed', item: { id: 'i1', type: 'agent_message', text: 'Running the tests.' } },
      { type: 'item.started', item: { id: 'i2', type: 'command_execution', command: "bash -lc 'npm test'", status: 'in_progress' } },
      { type: 'item.completed', item: { id: 'i2', type: 'command_execution', command: "bash -lc 'npm test'", aggregated_output: '1\n2\n3\n4\n5', exit_code: 1 } },
      { type: 'item.completed', item: { id: 'i3', type: 'command_execution', command: 'ls', aggregated_output: 'src', exit_code: 0 } },
      { type: 'item.completed', item: { id: 'i4', type: 'file_change', changes: [{ path: 'src/a.ts', kind: 'update' }, { path: 'src/b.ts', kind: 'add' }] } },
      { type: 'turn.completed', usage: { input_tokens: 10, output_tokens: 2 } },
      { type: 'error', message: 'stream disconnected' },
      { type: 'turn.failed', error: { message: 'usage limit reached' } },
    );
    expect(readTranscript(log)).toEqual([
      { kind: 'message', text: 'Running the tests.' },
      { kind: 'tool', text: 'Ran `npm test` (exit 1)' },
      { kind: 'error', text: '1\n2\n3\n4\n… 1 more line' },
      { kind: 'tool', text: 'Ran `ls`' },
      { kind: 'output', text: 'src' },
      { kind: 'tool', text: 'Edited src/a.ts' },
      { kind: 'tool', text: 'Created src/b.ts' },
      { kind: 'error', text: 'stream disconnected' },
      { kind: 'error', text: 'usage limit reached' },
    ]);
  });

  it('shows lines that are no event as they are, and leaves out the cut first line of a log’s end', () => {
    const log = lines('ype":"assistant"}', 'Starting…', '{"broken', { type: 'unknown.kind' }, '');
    expect(readTranscript(log, true)).toEqual([
      { kind: 'text', text: 'Starting…' },
      { kind: 'text', text: '{"broken' },
    ]);
    expect(readTranscript(log)[0]).toEqual({ kind: 'text', text: 'ype":"assistant"}' });
  });

  it('cuts a result to its first lines and counts the rest', () => {
    expect(cutLines('one')).toBe('one');
    expect(cutLines('1\n2\n3\n4\n')).toBe('1\n2\n3\n4');
    expect(cutLines('1\r\n2\r\n3', 2)).toBe('1\n2\n… 1 more line');
  });
});
