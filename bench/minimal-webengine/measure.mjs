// Measures programs with a Qt WebEngine window, one at a time, interleaved:
//  - start-up: from spawning the process to the page's first contentful paint (read
//    over the DevTools protocol as an absolute time), each run with a fresh profile;
//  - memory: resident and proportional set size of the process and all its
//    descendants (web engine helpers included), after a fixed idle time.
// Prints figures only; asserts nothing.
//   node --experimental-websocket measure.mjs <runs> <idle seconds> name|page title|path ...
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { processTree } from '../../tests/app/process_tree.mjs';
import { FIRST_PAINT } from '../first-paint.mjs';

const [runsText, idleText, ...programArgs] = process.argv.slice(2);
const runs = Number(runsText);
const idleSeconds = Number(idleText);
const programs = programArgs.map((arg) => {
  const [name, title, ...rest] = arg.split('|');
  return { name, title, path: rest.join('|') };
});
if (!(runs > 0) || !(idleSeconds >= 0) || programs.length === 0) {
  console.error('usage: measure.mjs <runs> <idle seconds> "name|page title|/path/to/program" ...');
  process.exit(2);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function sandbox() {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'zun-bench-'));
  for (const dir of ['home', 'config', 'runtime']) await fs.mkdir(path.join(root, dir), { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    XDG_DATA_HOME: path.join(root, 'home', '.local', 'share'),
    XDG_CACHE_HOME: path.join(root, 'home', '.cache'),
  };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  delete env.ZUN_VELTO_DEV_SERVER;
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return { root, env };
}

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function start(program, env) {
  const child = spawn(program.path, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
  const exited = once(child, 'exit');
  return { child, exited, stderr: () => stderr };
}

async function stop(run) {
  if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGKILL');
  await run.exited;
}

async function evaluate(webSocketUrl, expression) {
  const socket = new WebSocket(webSocketUrl);
  await once(socket, 'open');
  const answer = new Promise((resolve) =>
    socket.addEventListener('message', (event) => {
      const message = JSON.parse(event.data);
      if (message.id === 1) resolve(message);
    }),
  );
  socket.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }));
  const message = await answer;
  socket.close();
  if (message.error || message.result.exceptionDetails) throw new Error(JSON.stringify(message));
  return message.result.result.value;
}

async function startupMs(program) {
  const box = await sandbox();
  const port = await freePort();
  const began = performance.timeOrigin + performance.now();
  const run = start(program, { ...box.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` });
  try {
    let target;
    while (!target) {
      if (run.child.exitCode !== null) throw new Error(`${program.name} ended early:\n${run.stderr()}`);
      try {
        const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
        target = targets.find((t) => t.type === 'page' && t.title === program.title);
      } catch {
        // not listening yet
      }
      if (!target) await pause(20);
    }
    const painted = await evaluate(target.webSocketDebuggerUrl, FIRST_PAINT);
    return painted - began;
  } finally {
    await stop(run);
    await fs.rm(box.root, { recursive: true, force: true });
  }
}

async function kib(file, field) {
  try {
    const text = await fs.readFile(file, 'utf8');
    const match = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

async function memory(program) {
  const box = await sandbox();
  const run = start(program, box.env);
  try {
    await pause(idleSeconds * 1000);
    if (run.child.exitCode !== null) throw new Error(`${program.name} ended early:\n${run.stderr()}`);
    const pids = (await processTree(run.child.pid)).map(({ pid }) => pid);
    let rss = 0;
    let pss = 0;
    for (const pid of pids) {
      rss += await kib(`/proc/${pid}/status`, 'VmRSS');
      pss += await kib(`/proc/${pid}/smaps_rollup`, 'Pss');
    }
    return { processes: pids.length, rssMiB: rss / 1024, pssMiB: pss / 1024 };
  } finally {
    await stop(run);
    await fs.rm(box.root, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const results = new Map(programs.map((program) => [program.name, { startup: [], memory: [] }]));
for (let i = 0; i < runs; i++) {
  for (const program of programs) results.get(program.name).startup.push(await startupMs(program));
}
const memoryRuns = Math.max(1, Math.min(runs, 2));
for (let i = 0; i < memoryRuns; i++) {
  for (const program of programs) results.get(program.name).memory.push(await memory(program));
}

const floor = results.get(programs[0].name);
const floorStartup = median(floor.startup);
const floorPss = median(floor.memory.map((m) => m.pssMiB));
const floorRss = median(floor.memory.map((m) => m.rssMiB));
console.log(`cold start to first contentful paint (fresh profile each run; ${runs} runs, median, min..max):`);
for (const program of programs) {
  const { startup } = results.get(program.name);
  const m = median(startup);
  console.log(
    `  ${program.name.padEnd(20)} ${m.toFixed(0).padStart(6)} ms   (${Math.min(...startup).toFixed(0)}..${Math.max(...startup).toFixed(0)} ms; first run ${startup[0].toFixed(0)} ms)   ${(m / floorStartup).toFixed(2)}x`,
  );
}
console.log(`memory after ${idleSeconds} s idle, all processes of the program summed (${memoryRuns} runs, median):`);
for (const program of programs) {
  const { memory: samples } = results.get(program.name);
  const pss = median(samples.map((m) => m.pssMiB));
  const rss = median(samples.map((m) => m.rssMiB));
  console.log(
    `  ${program.name.padEnd(20)} PSS ${pss.toFixed(1).padStart(7)} MiB (${(pss / floorPss).toFixed(2)}x)   RSS ${rss.toFixed(1).padStart(7)} MiB (${(rss / floorRss).toFixed(2)}x)   ${samples[0].processes} processes`,
  );
}
