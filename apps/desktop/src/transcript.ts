// An agent's output log read for people: Claude Code's stream-json lines and Codex's
// JSON events made into the agent's messages, one line per tool call, tool results cut
// to a few lines and errors marked. Lines that are no event are shown as they are.

export type EntryKind = 'message' | 'tool' | 'output' | 'error' | 'text';

export interface TranscriptEntry {
  kind: EntryKind;
  text: string;
}

/** How many lines of a tool's result are shown. */
export const RESULT_LINES = 4;

type Json = Record<string, unknown>;

function object(value: unknown): Json | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : null;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function firstLine(value: string): string {
  return value.replace(/\r\n?/g, '\n').split('\n')[0] ?? '';
}

/** `value`'s first lines; the rest counted as "… 12 more lines". */
export function cutLines(value: string, count = RESULT_LINES): string {
  const lines = value.replace(/\r\n?/g, '\n').replace(/\n+$/, '').split('\n');
  if (lines.length <= count) return lines.join('\n');
  const more = lines.length - count;
  return [...lines.slice(0, count), `… ${more} more ${more === 1 ? 'line' : 'lines'}`].join('\n');
}

// A `bash -lc '…'` wrapper taken off a command, as the back end shows it.
function commandLine(command: unknown): string {
  const shown = Array.isArray(command) ? command.map(String).join(' ') : text(command);
  const wrapped = /^(?:\/bin\/)?(?:ba)?sh -l?c '([\s\S]*)'$/.exec(shown);
  return firstLine(wrapped ? wrapped[1]! : shown);
}

function claudeToolLine(name: string, input: Json): string {
  const member = (key: string) => text(input[key]);
  switch (name) {
    case 'Read':
      return `Read ${member('file_path')}`;
    case 'Write':
      return `Wrote ${member('file_path')}`;
    case 'Edit':
    case 'MultiEdit':
      return `Edited ${member('file_path')}`;
    case 'NotebookEdit':
      return `Edited ${member('notebook_path')}`;
    case 'Bash':
      return `Ran \`${commandLine(input.command)}\``;
    case 'Glob':
    case 'Grep':
      return `Searched for ${member('pattern')}`;
    case 'WebFetch':
      return `Fetched ${member('url')}`;
    case 'WebSearch':
      return `Searched the web for ${member('query')}`;
    case 'Task':
    case 'Agent':
      return `Started a helper agent: ${member('description')}`;
    case 'TodoWrite':
      return 'Updated its to-do list';
    default:
      return `Used ${name || 'a tool'}`;
  }
}

// A tool result's content: a text, or blocks of which the text ones count.
function resultText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((block) => object(block))
    .filter((block): block is Json => block !== null && block.type === 'text')
    .map((block) => text(block.text))
    .join('\n');
}

function claudeEntries(event: Json): TranscriptEntry[] | null {
  const message = object(event.message);
  switch (event.type) {
    case 'assistant': {
      const content = Array.isArray(message?.content) ? message.content : [];
      const entries: TranscriptEntry[] = [];
      for (const value of content) {
        const block = object(value);
        if (block?.type === 'text' && text(block.text).trim()) entries.push({ kind: 'message', text: text(block.text).trim() });
        else if (block?.type === 'tool_use')
          entries.push({ kind: 'tool', text: claudeToolLine(text(block.name), object(block.input) ?? {}) });
      }
      return entries;
    }
    case 'user': {
      const content = Array.isArray(message?.content) ? message.content : [];
      const entries: TranscriptEntry[] = [];
      for (const value of content) {
        const block = object(value);
        if (block?.type !== 'tool_result') continue;
        const shown = resultText(block.content).trim();
        if (block.is_error === true) entries.push({ kind: 'error', text: cutLines(shown || 'The tool failed.') });
        else if (shown) entries.push({ kind: 'output', text: cutLines(shown) });
      }
      return entries;
    }
    case 'result':
      if (event.is_error === true) return [{ kind: 'error', text: cutLines(text(event.result) || text(event.subtype) || 'The run failed.') }];
      return [];
    case 'system':
      return [];
    default:
      return null;
  }
}

function codexEntries(event: Json): TranscriptEntry[] | null {
  switch (event.type) {
    case 'item.completed': {
      const item = object(event.item) ?? {};
      switch (item.type) {
        case 'agent_message':
          return text(item.text).trim() ? [{ kind: 'message', text: text(item.text).trim() }] : [];
        case 'command_execution': {
          const code = typeof item.exit_code === 'number' ? item.exit_code : null;
          const failed = code !== null && code !== 0;
          const entries: TranscriptEntry[] = [
            { kind: 'tool', text: `Ran \`${commandLine(item.command)}\`${failed ? ` (exit ${code})` : ''}` },
          ];
          const shown = text(item.aggregated_output).trim();
          if (shown) entries.push({ kind: failed ? 'error' : 'output', text: cutLines(shown) });
          return entries;
        }
        case 'file_change': {
          const changes = Array.isArray(item.changes) ? item.changes : [];
          return changes
            .map((value) => object(value))
            .filter((change): change is Json => change !== null)
            .map((change) => {
              const verb = change.kind === 'add' ? 'Created' : change.kind === 'delete' ? 'Deleted' : 'Edited';
              return { kind: 'tool' as const, text: `${verb} ${text(change.path)}` };
            });
        }
        case 'web_search':
          return [{ kind: 'tool', text: `Searched the web for ${text(item.query)}` }];
        case 'mcp_tool_call':
          return [{ kind: 'tool', text: `Used ${text(item.server)}.${text(item.tool)}` }];
        case 'error':
          return [{ kind: 'error', text: cutLines(text(item.message) || 'The agent reported an error.') }];
        default:
          return [];
      }
    }
    case 'turn.failed':
      return [{ kind: 'error', text: cutLines(text(object(event.error)?.message) || 'The turn failed.') }];
    case 'error':
      return [{ kind: 'error', text: cutLines(text(event.message) || 'The agent reported an error.') }];
    case 'thread.started':
    case 'turn.started':
    case 'turn.completed':
    case 'item.started':
    case 'item.updated':
      return [];
    default:
      return null;
  }
}

/**
 * The transcript of an output log's text. `cutAtStart`: the text is the end of a longer
 * log, so a first line that is no event is the rest of a cut one and is left out.
 */
export function readTranscript(log: string, cutAtStart = false): TranscriptEntry[] {
  const lines = log.replace(/\r\n?/g, '\n').split('\n');
  const entries: TranscriptEntry[] = [];
  lines.forEach((line, index) => {
    if (!line.trim()) return;
    let event: Json | null = null;
    if (line.trimStart().startsWith('{')) {
      try {
        event = object(JSON.parse(line));
      } catch {
        event = null;
      }
    }
    if (event === null) {
      if (!(cutAtStart && index === 0)) entries.push({ kind: 'text', text: line });
      return;
    }
    const read = claudeEntries(event) ?? codexEntries(event);
    if (read === null) return;
    entries.push(...read);
  });
  return entries;
}
