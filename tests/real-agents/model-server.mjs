// A scripted model endpoint on 127.0.0.1 for running the agents' real command-line
// programs offline: Anthropic's POST /v1/messages and OpenAI's POST /v1/responses,
// both as server-sent events.
//
// The script is a list of turns, answered in order to the agent's working requests
// (those that offer tools); side requests (titles, checks) get a short text answer and
// take no turn. A turn is one of:
//   { text: "DONE\n\nAdded a file." }                  the model answers with text
//   { tool: "Write", input: { file_path, content } }   Anthropic: one tool call
//   { shell: "echo hi > a.txt" }                       OpenAI: one exec_command call
//   { status: 429, headers: {...}, body: {...} }       an error answer as it stands
//   { usage: { input_tokens, output_tokens, ... } }    may accompany any model turn
// When the script is used up, the last turn is repeated.
//
// Every request is kept (method, path, headers, parsed body) for the test to read.
import http from 'node:http';

const sse = (res, event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);

const anthropicUsage = (turn) => ({
  input_tokens: 100,
  output_tokens: 20,
  cache_creation_input_tokens: 0,
  cache_read_input_tokens: 0,
  ...(turn.usage || {}),
});

function answerAnthropic(res, turn, id) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'request-id': `req_${id}` });
  const usage = anthropicUsage(turn);
  sse(res, 'message_start', {
    type: 'message_start',
    message: {
      id: `msg_${id}`, type: 'message', role: 'assistant', model: 'claude-test', content: [],
      stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 },
    },
  });
  if (turn.tool) {
    sse(res, 'content_block_start', {
      type: 'content_block_start', index: 0,
      content_block: { type: 'tool_use', id: `toolu_${id}`, name: turn.tool, input: {} },
    });
    sse(res, 'content_block_delta', {
      type: 'content_block_delta', index: 0,
      delta: { type: 'input_json_delta', partial_json: JSON.stringify(turn.input || {}) },
    });
  } else {
    sse(res, 'content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
    sse(res, 'content_block_delta', {
      type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: turn.text ?? '' },
    });
  }
  sse(res, 'content_block_stop', { type: 'content_block_stop', index: 0 });
  sse(res, 'message_delta', {
    type: 'message_delta',
    delta: { stop_reason: turn.tool ? 'tool_use' : 'end_turn', stop_sequence: null },
    usage: { output_tokens: usage.output_tokens },
  });
  sse(res, 'message_stop', { type: 'message_stop' });
  res.end();
}

function answerOpenAI(res, turn, id) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const usage = {
    input_tokens: 100, input_tokens_details: { cached_tokens: 0 }, output_tokens: 20,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 120, ...(turn.usage || {}),
  };
  const response = { id: `resp_${id}`, object: 'response', status: 'in_progress', output: [] };
  sse(res, 'response.created', { type: 'response.created', response });
  const item = turn.shell !== undefined
    ? {
        type: 'function_call', id: `fc_${id}`, call_id: `call_${id}`, name: 'exec_command',
        arguments: JSON.stringify({ cmd: turn.shell, tty: false }),
      }
    : {
        type: 'message', id: `msg_${id}`, role: 'assistant', status: 'completed',
        content: [{ type: 'output_text', text: turn.text ?? '', annotations: [] }],
      };
  sse(res, 'response.output_item.done', { type: 'response.output_item.done', output_index: 0, item });
  sse(res, 'response.completed', {
    type: 'response.completed', response: { ...response, status: 'completed', output: [item], usage },
  });
  res.end();
}

function answerError(res, turn) {
  res.writeHead(turn.status, { 'content-type': 'application/json', ...(turn.headers || {}) });
  res.end(typeof turn.body === 'string' ? turn.body : JSON.stringify(turn.body ?? {}));
}

// Starts the endpoint; `script` as above. Answers { url, requests, close() }.
export async function startModelServer(script) {
  const requests = [];
  let next = 0;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      const path = req.url.split('?')[0];
      requests.push({ method: req.method, path, headers: req.headers, body });
      const working = body && Array.isArray(body.tools) && body.tools.length > 0;
      const id = requests.length;
      if (req.method !== 'POST' || !(path.endsWith('/v1/messages') || path.endsWith('/v1/responses'))) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":{"type":"not_found_error","message":"not scripted"}}');
        return;
      }
      let turn = { text: 'OK' };
      if (working && script.length > 0) turn = script[Math.min(next++, script.length - 1)];
      if (turn.status) return answerError(res, turn);
      if (path.endsWith('/v1/messages')) {
        if (body && body.stream === false) {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({
            id: `msg_${id}`, type: 'message', role: 'assistant', model: 'claude-test',
            content: [{ type: 'text', text: turn.text ?? 'OK' }], stop_reason: 'end_turn',
            stop_sequence: null, usage: anthropicUsage(turn),
          }));
          return;
        }
        return answerAnthropic(res, turn, id);
      }
      return answerOpenAI(res, turn, id);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
