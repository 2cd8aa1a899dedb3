#!/usr/bin/env node
// Memory of the session process while a Claude Code run streams a large transcript.
//
//   node bench/stream-memory.mjs [--mb N] [--runs R] [--cli PATH] [--keep]
//
//   --mb N      megabytes of stream-json events the loud agent prints (default 200)
//   --runs R    sessions of each kind, alternating; medians are reported (default 3)
//   --cli PATH  the zun-velto-cli executable (default: $ZUN_CLI, else build/zun-velto-cli)
//   --keep      keep the temporary folder and print its path
//
// Each session is `zun-velto-cli run-session` with one ready issue against the local
// stand-in service (started in this process), a temporary HOME and XDG_CONFIG_HOME, a
// local bare repository as origin and a fake `claude` first on PATH that writes one
// file and answers in Claude Code's stream-json format:
//   quiet  one assistant message and the result event (a few hundred bytes): the
//          baseline of a session that sees almost no output;
//   loud   N MB of events (assistant messages, Read/Edit/Bash tool calls, tool results
//          of 16 KB and every 1 MB one of 1 MB), then the result event.
// Peak resident memory is the session process's own VmHWM (/proc/<pid>/status, read
// every 20 ms until it exits; children such as the agent and git are not counted).
// Every session must end done with a pull request, its journal must hold the usage of
// the result event, and the loud one's log on disk must stay bounded; otherwise the
// benchmark stops with an error (exit 1), since its figure would mean nothing.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { KEY, LOGIN, REPO, control, gitIn, makeRepository, makeSessionRoot, sessionEnv } from '../tests/lib/session-world.mjs';
import { median } from './lib/median.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { startDevService } = await import(join(ROOT, 'tools', 'dev-service', 'server.mjs'));

function parseOptions(argv) {
  const options = { mb: 200, runs: 3, cli: null, keep: false };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      i += 1;
      return argv[i];
    };
    const count = (text) => {
      const n = Number(text);
      if (!Number.isInteger(n) || n < 1) throw new Error(`${arg} must be a whole number of at least 1, not "${text}"`);
      return n;
    };
    if (arg === '--mb') options.mb = count(value());
    else if (arg === '--runs') options.runs = count(value());
    else if (arg === '--cli') options.cli = resolve(value());
    else if (arg === '--keep') options.keep = true;
    else if (arg === '--help' || arg === '-h') {
      process.stdout.write('usage: node bench/stream-memory.mjs [--mb N] [--runs R] [--cli PATH] [--keep]\n');
      process.exit(0);
    } else throw new Error(`unknown option ${arg}`);
  }
  options.cli ??= [process.env.ZUN_CLI, join(ROOT, 'build', 'zun-velto-cli')].find((path) => path && existsSync(path)) ?? null;
  if (!options.cli || !existsSync(options.cli)) throw new Error('zun-velto-cli not found; build it or pass --cli PATH');
  return options;
}

let options;
try {
  options = parseOptions(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`stream-memory: ${error.message}\n`);
  process.exit(2);
}

const { root, home, config, bin } = makeSessionRoot('zun-stream-bench-');

// ---- the agent's transcript -------------------------------------------------------------

const result = {
  type: 'result',
  subtype: 'success',
  is_error: false,
  duration_ms: 61_000,
  num_turns: 42,
  result: 'DONE\n\nChanged the parser.',
  total_cost_usd: 1.23,
  usage: { input_tokens: 5_000, cache_read_input_tokens: 40_000, cache_creation_input_tokens: 2_000, output_tokens: 9_000 },
};

// One megabyte of events: 60 turns of a message, a tool call and its 16 KB result, and
// one tool result of 1 MB at the end (a long file read whole).
function blockOfEvents(worktreeHint) {
  const lines = [];
  const filler = 'const value = compute(input); // keeps the parser honest\n';
  const resultText = (bytes) => filler.repeat(Math.ceil(bytes / filler.length)).slice(0, bytes);
  const tools = [
    { name: 'Read', input: { file_path: `${worktreeHint}/src/parser.js` } },
    { name: 'Edit', input: { file_path: `${worktreeHint}/src/parser.js`, old_string: 'a', new_string: 'b' } },
    { name: 'Bash', input: { command: 'npm test -- parser', description: 'Run the parser tests' } },
  ];
  for (let turn = 0; turn < 60; turn += 1) {
    const id = `msg_${turn}`;
    const usage = { input_tokens: 12, cache_read_input_tokens: 900, output_tokens: 40 };
    lines.push({ type: 'assistant', message: { id, type: 'message', role: 'assistant', content: [{ type: 'text', text: `Looking at step ${turn} of the parser.` }], usage } });
    const tool = tools[turn % tools.length];
    lines.push({ type: 'assistant', message: { id, type: 'message', role: 'assistant', content: [{ type: 'tool_use', id: `toolu_${turn}`, name: tool.name, input: tool.input }], usage } });
    lines.push({ type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: `toolu_${turn}`, content: resultText(16 << 10) }] } });
  }
  let text = lines.map((line) => JSON.stringify(line)).join('\n') + '\n';
  const big = { type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_big', content: '' }] } };
  const room = (1 << 20) - Buffer.byteLength(text) - Buffer.byteLength(JSON.stringify(big)) - 1;
  big.message.content[0].content = resultText(Math.max(room, 0));
  text += JSON.stringify(big) + '\n';
  return text;
}

const blockFile = join(root, 'events-1mb.jsonl');
writeFileSync(blockFile, blockOfEvents('/work/acme-tool'));
const blockBytes = statSync(blockFile).size;

// The fake claude: help and sign-in checks pass; a run writes one file and prints its
// transcript. LOUD_BLOCKS (the number of 1 MB blocks) chooses quiet or loud.
const agent = join(bin, 'claude');
writeFileSync(
  agent,
  `#!/bin/sh
case "$1" in
  --help) printf 'Options:\\n  --permission-mode <mode>\\n  --safe-mode\\n  --no-session-persistence\\n  --output-format <format>\\n  --verbose\\n'; exit 0 ;;
  auth) echo 'Signed in'; exit 0 ;;
esac
echo "changed by the bench agent" > bench-change.txt
printf '%s\\n' '{"type":"system","subtype":"init","session_id":"bench"}'
printf '%s\\n' '{"type":"assistant","message":{"id":"msg_q","role":"assistant","content":[{"type":"text","text":"Changing the parser."}]}}'
i=0
while [ "$i" -lt "\${LOUD_BLOCKS:-0}" ]; do cat ${JSON.stringify(blockFile)}; i=$((i + 1)); done
printf '%s\\n' '${JSON.stringify(result)}'
`,
);
chmodSync(agent, 0o755);

const baseEnv = sessionEnv({ home, config, bin });
const git = gitIn(baseEnv);

const kib = (status, key) => {
  const match = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status);
  return match ? Number(match[1]) : null;
};

// One session with `blocks` MB of events; answers the session process's peak RSS (KiB).
async function measure(service, name, blocks) {
  service.reset({
    accounts: [{ login: LOGIN, reportingKey: KEY, watchedRepos: [REPO] }],
    repositories: [{ fullName: REPO, defaultBranch: 'main' }],
    issues: [{ repo: REPO, number: 1, title: 'Fix the parser', body: 'It rejects valid input.', state: 'ready' }],
  });
  const folder = join(root, name);
  const { checkout } = await makeRepository(git, folder, (seed) => writeFileSync(join(seed, 'README.md'), '# tool\n'));
  const session = await control(service, '/sessions', { login: LOGIN, agent: 'claude' });
  const dataFolder = join(config, 'velto.zun.desktop');
  rmSync(dataFolder, { recursive: true, force: true });
  const input = { sessionId: session.id, agent: 'claude', apiUrl: service.url, apiKey: KEY, workspaces: { [REPO]: checkout } };
  const child = spawn(options.cli, ['run-session', JSON.stringify(input)], {
    cwd: root,
    env: { ...baseEnv, LOUD_BLOCKS: String(blocks) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let peak = 0;
  const poll = setInterval(() => {
    try {
      peak = Math.max(peak, kib(readFileSync(`/proc/${child.pid}/status`, 'utf8'), 'VmHWM') ?? 0);
    } catch {
      // Gone between two reads.
    }
  }, 20);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const started = Date.now();
  const code = await new Promise((done, fail) => {
    child.on('error', fail);
    child.on('close', done);
  });
  clearInterval(poll);
  const seconds = (Date.now() - started) / 1000;
  const last = JSON.parse(stdout.trim().split('\n').at(-1) ?? 'null');
  const item = last?.items?.[0];
  if (code !== 0 || last?.phase !== 'done' || item?.status !== 'done' || !item.pullRequestUrl) {
    throw new Error(`the ${name} session did not end done with a pull request (exit ${code}): ${last?.message ?? ''} ${stderr.slice(-1000)}`);
  }
  const journalFile = readdirSync(join(dataFolder, 'history')).find((file) => file.endsWith('.json'));
  const journal = JSON.parse(readFileSync(join(dataFolder, 'history', journalFile), 'utf8'));
  const usage = journal.items[0].usage;
  if (usage?.costUsd !== result.total_cost_usd || usage?.outputTokens !== result.usage.output_tokens) {
    throw new Error(`the ${name} session's journal lacks the result event's usage: ${JSON.stringify(usage)}`);
  }
  const logBytes = statSync(journal.items[0].logPath).size;
  if (logBytes > 10 << 20) throw new Error(`the ${name} session's log holds ${logBytes} bytes`);
  return { peak, seconds, logBytes };
}

const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;

const service = await startDevService({ port: 0 });
const blocks = Math.round((options.mb << 20) / blockBytes);
const quiet = [];
const loud = [];
try {
  process.stderr.write(`stream-memory: ${options.runs} runs, ${blocks} blocks of ${blockBytes} bytes, load ${loadavg()[0].toFixed(1)}\n`);
  for (let run = 1; run <= options.runs; run += 1) {
    quiet.push(await measure(service, `quiet-${run}`, 0));
    loud.push(await measure(service, `loud-${run}`, blocks));
    process.stderr.write(`stream-memory: run ${run}: quiet ${mib(quiet.at(-1).peak)}, loud ${mib(loud.at(-1).peak)} (${loud.at(-1).seconds.toFixed(1)} s)\n`);
  }
} finally {
  await service.close();
  if (options.keep) process.stdout.write(`kept ${root}\n`);
  else rmSync(root, { recursive: true, force: true });
}

const streamed = (blocks * blockBytes) / (1 << 20);
process.stdout.write(`Session process peak RSS (VmHWM), ${options.runs} runs each, load ${loadavg()[0].toFixed(1)} at the end\n\n`);
process.stdout.write('| Session | ' + quiet.map((_, i) => `Run ${i + 1}`).join(' | ') + ' | Median |\n');
process.stdout.write('|---|' + quiet.map(() => '---').join('|') + '|---|\n');
const row = (label, cells, middle) => `| ${label} | ${cells.join(' | ')} | **${middle}** |\n`;
process.stdout.write(row('quiet agent (a few events)', quiet.map((r) => mib(r.peak)), mib(median(quiet.map((r) => r.peak)))));
process.stdout.write(row(`loud agent (${streamed.toFixed(0)} MiB of events)`, loud.map((r) => mib(r.peak)), mib(median(loud.map((r) => r.peak)))));
process.stdout.write(row('loud agent, session wall time', loud.map((r) => `${r.seconds.toFixed(1)} s`), `${median(loud.map((r) => r.seconds)).toFixed(1)} s`));
const difference = median(loud.map((r) => r.peak)) - median(quiet.map((r) => r.peak));
process.stdout.write(`\nloud - quiet (medians): ${mib(difference)}; the loud log on disk: ${mib(loud[0].logBytes / 1024)}\n`);
