// What the desktop application costs while it waits: CPU time and wakeups of the app
// and its web engine processes, next to a minimal Qt WebEngine window (the floor),
// measured in one run. Prints figures; asserts nothing beyond checking that each state
// is the one being measured (else it stops with an error).
//
// States, each measured in <windows> windows of <seconds> s after <settle> s to settle:
//   floor             bench/minimal-webengine: one web view with a static page;
//   visible, idle     the app signed in on its main screen, no session;
//   visible, session  the same with a session running (a fake agent holds its issue),
//                     settled until the input of the start has lapsed (nobody at the
//                     machine);
//   hidden, session   the window closed (hidden) during the session, page released.
// CPU is each thread's time on a CPU from /proc/<pid>/task/*/schedstat (nanoseconds),
// with utime + stime from /proc/<pid>/stat beside it (10 ms ticks, dead threads
// included); wakeups are voluntary context switches summed over every thread
// (/proc/<pid>/task/*/status), thread by thread. The held agent and every
// other child of the app that is not a web engine process are left out. The page's
// DevTools connection is closed while a state is measured.
//   xvfb-run -a node --experimental-websocket bench/app-energy.mjs [windows] [seconds] [settle]
// (defaults 3, 60, 20). With ZUN_BENCH_THREADS=1 each state also lists its busiest
// threads (process and thread name, CPU ms and wakeups over all its windows). Uses build/ or ZUN_BUILD_DIR; needs the stand-in build, the
// 127.0.0.1:18787/18788 ports free and the npm packages of tests/app.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { requestWindowClose, windowState } from '../tests/app/harness.mjs';
import {
  answerConfirmations,
  bodyText,
  click,
  connectPage,
  makeSandbox,
  processTree,
  rendererProcesses,
  repoRoot,
  snapshot,
  until,
} from '../tests/e2e/harness.mjs';
import { HELD, launchSignedIn, startHeldStandIn } from './lib/held-session.mjs';

const [windowsText, secondsText, settleText] = process.argv.slice(2);
const windows = Number(windowsText ?? 3);
const seconds = Number(secondsText ?? 60);
const settle = Number(settleText ?? 20);
if (!(windows > 0) || !(seconds > 0) || !(settle >= 0)) {
  console.error('usage: app-energy.mjs [windows] [seconds per window] [settle seconds]');
  process.exit(2);
}
const buildDir = path.resolve(process.env.ZUN_BUILD_DIR ?? path.join(repoRoot, 'build'));
const floorProgram = path.join(buildDir, 'bench', 'minimal-webengine', 'minimal-webengine');
const TICKS_PER_SECOND = 100; // USER_HZ on Linux
const RELEASE_MS = 500; // how soon the hidden page is released (the app's default is 30 s)

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
let current = 'starting';
const step = (text) => {
  current = text;
  console.error(`app-energy: ${text}`);
};

// The program and its web engine processes (not an agent or anything else it runs).
async function measuredProcesses(pid) {
  return (await processTree(pid)).filter(({ pid: each, commandLine }) => each === pid || commandLine.includes('QtWebEngineProcess'));
}

// CPU ticks of the measured processes, and each thread's time on a CPU and voluntary
// switches by "<pid>/<tid>" (a thread's own counts, so that threads ending between two
// readings cannot make a difference negative).
async function counters(pid) {
  let ticks = 0;
  const switches = new Map();
  const runNs = new Map();
  const names = new Map();
  for (const { pid: each } of await measuredProcesses(pid)) {
    try {
      const stat = await fs.readFile(`/proc/${each}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]); // utime, stime
      for (const task of await fs.readdir(`/proc/${each}/task`)) {
        const status = await fs.readFile(`/proc/${each}/task/${task}/status`, 'utf8').catch(() => '');
        const match = status.match(/^voluntary_ctxt_switches:\s+(\d+)/m);
        if (match) switches.set(`${each}/${task}`, Number(match[1]));
        const schedstat = await fs.readFile(`/proc/${each}/task/${task}/schedstat`, 'utf8').catch(() => '');
        if (schedstat !== '') runNs.set(`${each}/${task}`, Number(schedstat.split(' ')[0]));
        if (showThreads) {
          const comm = await fs.readFile(`/proc/${each}/task/${task}/comm`, 'utf8').catch(() => '?');
          names.set(`${each}/${task}`, `${each === pid ? 'app' : `engine ${each}`}: ${comm.trim()}`);
        }
      }
    } catch {
      // ended meanwhile
    }
  }
  return { ticks, switches, runNs, names };
}

const showThreads = process.env.ZUN_BENCH_THREADS === '1';

// Adds each thread's CPU ns and wakeups between two readings to `into`, by name.
function addThreads(into, before, after) {
  for (const [thread, ns] of after.runNs) {
    const name = after.names.get(thread) ?? thread;
    const entry = into.get(name) ?? { ns: 0, wakeups: 0 };
    entry.ns += Math.max(0, ns - (before.runNs.get(thread) ?? 0));
    entry.wakeups += Math.max(0, (after.switches.get(thread) ?? 0) - (before.switches.get(thread) ?? 0));
    into.set(name, entry);
  }
}

// Wakeups between two readings: what each thread alive at the second did since the
// first (all of it for a thread started meanwhile). Threads that ended in between
// are left out, so the figure errs low, never negative.
function perThreadBetween(before, after) {
  let sum = 0;
  for (const [thread, count] of after) sum += Math.max(0, count - (before.get(thread) ?? 0));
  return sum;
}

// <windows> windows of <seconds> s: CPU ms and wakeups per minute, medians.
async function measure(name, pid, check, settleSeconds = settle) {
  step(`${name}: settling ${settleSeconds} s`);
  await pause(settleSeconds * 1000);
  const cpu = [];
  const ticked = [];
  const wakeups = [];
  const threads = new Map();
  for (let i = 0; i < windows; i++) {
    const before = await counters(pid);
    const started = performance.now();
    await pause(seconds * 1000);
    const after = await counters(pid);
    const minutes = (performance.now() - started) / 60_000;
    cpu.push(perThreadBetween(before.runNs, after.runNs) / 1e6 / minutes);
    ticked.push(((after.ticks - before.ticks) * 1000) / TICKS_PER_SECOND / minutes);
    wakeups.push(perThreadBetween(before.switches, after.switches) / minutes);
    if (showThreads) addThreads(threads, before, after);
  }
  if (showThreads) {
    const busiest = [...threads].sort((a, b) => b[1].ns - a[1].ns).slice(0, 12);
    for (const [name, { ns, wakeups: count }] of busiest)
      console.error(`app-energy:   ${name}: ${(ns / 1e6).toFixed(1)} ms, ${count} wakeups`);
  }
  if (check) await check();
  const figures = {
    name,
    cpu: median(cpu),
    ticked: median(ticked),
    wakeups: median(wakeups),
    cpuRange: [Math.min(...cpu), Math.max(...cpu)],
  };
  step(`${name}: ${figures.cpu.toFixed(0)} CPU ms/min, ${figures.wakeups.toFixed(0)} wakeups/min`);
  return figures;
}

async function measureFloor() {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'zun-energy-floor-'));
  const env = { ...process.env, HOME: root, XDG_CONFIG_HOME: path.join(root, 'config'), XDG_CACHE_HOME: path.join(root, 'cache') };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const child = spawn(floorProgram, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  const exited = once(child, 'exit');
  try {
    return await measure('floor', child.pid, async () => {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error('the minimal web view ended during the measurement');
    });
  } finally {
    child.kill('SIGKILL');
    await exited;
    await fs.rm(root, { recursive: true, force: true });
  }
}

async function measureApp(results) {
  const service = await startHeldStandIn();
  const sandbox = await makeSandbox();
  let app;
  try {
    const env = { ZUN_VELTO_RELEASE_HIDDEN_PAGE_MS: String(RELEASE_MS) };
    let { page, port } = await launchSignedIn({ sandbox, service, env, launched: (launched) => (app = launched), step });

    const phase = async (expected) => {
      page = await connectPage(port, app);
      const { phase: now } = await snapshot(page);
      if (now !== expected) throw new Error(`expected the session phase "${expected}", found "${now}"`);
    };
    page.close();
    results.push(await measure('visible, idle', app.pid, () => phase('idle')));

    await answerConfirmations(page);
    await click(page, 'Go ZUN →', app);
    await until(() => fs.access(path.join(sandbox.root, 'agent-started')).then(() => true), app);
    await until(async () => (await bodyText(page)).includes(HELD.title), app);
    page.close();
    // The click that started the session is input: the clock ticks seconds until a
    // minute without input has passed (WATCHED_FOR_MS of the page's clock).
    results.push(await measure('visible, session', app.pid, () => phase('running'), Math.max(settle, 70)));

    page.close(); // the engine keeps a page that a DevTools client holds
    await requestWindowClose();
    await until(async () => (await windowState()) === 'hidden', app);
    await until(async () => (await rendererProcesses(app.pid)).length === 0, app);
    results.push(
      await measure('hidden, session', app.pid, async () => {
        if ((await windowState()) !== 'hidden') throw new Error('the window was shown again during the measurement');
      }),
    );
  } finally {
    await app?.kill();
    await fs.writeFile(path.join(sandbox.root, 'agent-release'), '').catch(() => {});
    await service.close();
    await sandbox.remove();
  }
}

try {
  await fs.access(floorProgram).catch(() => {
    throw new Error(`${floorProgram} is missing; build first (scripts/build)`);
  });
  const load = os.loadavg()[0].toFixed(2);
  const results = [await measureFloor()];
  await measureApp(results);
  const floor = results[0];
  console.log(
    `CPU time and wakeups per minute of the app and its web engine processes (median of ${windows} x ${seconds} s after ${settle} s; ` +
      `${os.cpus().length} cores, load ${load} at the start, ${os.loadavg()[0].toFixed(2)} at the end):`,
  );
  console.log(
    `  ${'state'.padEnd(18)} ${'CPU ms/min'.padStart(11)} ${'(range)'.padStart(13)} ${'(in ticks)'.padStart(11)} ${'wakeups/min'.padStart(12)} ${'x floor CPU'.padStart(12)}`,
  );
  for (const r of results) {
    const range = `${r.cpuRange[0].toFixed(0)}..${r.cpuRange[1].toFixed(0)}`;
    console.log(
      `  ${r.name.padEnd(18)} ${r.cpu.toFixed(0).padStart(11)} ${range.padStart(13)} ${r.ticked.toFixed(0).padStart(11)} ${r.wakeups.toFixed(0).padStart(12)} ${(r.cpu / floor.cpu).toFixed(1).padStart(11)}x`,
    );
  }
} catch (error) {
  console.error(`app-energy: failed at "${current}": ${error.stack ?? error}`);
  process.exitCode = 1;
}
// A connection of the page's protocol client or of the sign-in's HTTPS agent may
// linger after its peer is gone; nothing is left to wait for.
process.exit();
