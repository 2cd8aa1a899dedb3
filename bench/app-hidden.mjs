// Memory of the desktop application while its window is hidden during a session, and
// the time to bring the page back. Prints figures; asserts nothing beyond checking
// that the session and the sign-in survive each round (else it stops with an error).
//
// The stand-in build of the app (zun-velto-standin) runs against the local service
// stand-in on 127.0.0.1:18787/18788 with a fake agent that holds its issue, so a
// session stays running for as long as the measurement takes. In one app run:
//   visible idle     signed in on the main screen, no session, after <idle> s;
//   visible session  the same with the session running, after <idle> s;
//   hidden           window closed (hidden) during the session, after the renderer
//                    is released and <idle> s more;
//   reopen           from asking the app to open again (a second launch, as the
//                    desktop does) to the reloaded page's first contentful paint.
// Hide and reopen are repeated <rounds> times; medians are printed.
//   xvfb-run -a node --experimental-websocket bench/app-hidden.mjs [rounds] [idle seconds] [--keep-page]
// --keep-page never releases the page (the app's behaviour before), for comparison.
// (bench/app-startup.sh runs it after the start-up figures.) Uses build/ or
// ZUN_BUILD_DIR. Progress goes to standard error; ZUN_BENCH_TRACE=1 adds each
// process's PSS at each measurement, ZUN_BENCH_SMAPS=1 with it the app process's
// largest mappings by PSS.
import fs from 'node:fs/promises';
import path from 'node:path';

import { requestWindowClose, windowState } from '../tests/app/harness.mjs';
import { FIRST_PAINT } from './first-paint.mjs';
import {
  answerConfirmations,
  bodyText,
  click,
  connectPage,
  launchPlain,
  makeSandbox,
  processTree,
  rendererProcesses,
  snapshot,
  until,
} from '../tests/e2e/harness.mjs';
import { HELD, launchSignedIn, startHeldStandIn } from './lib/held-session.mjs';

const keepPage = process.argv.includes('--keep-page');
const [roundsText, idleText] = process.argv.slice(2).filter((arg) => arg !== '--keep-page');
const rounds = Number(roundsText ?? 5);
const idleSeconds = Number(idleText ?? 10);
if (!(rounds > 0) || !(idleSeconds >= 0)) {
  console.error('usage: app-hidden.mjs [rounds] [idle seconds] [--keep-page]');
  process.exit(2);
}
// How soon after hiding the page is released: short, so that the hidden figure is
// the released state (the app's own default is 30 s).
const RELEASE_MS = 500;

const trace = (text) => process.env.ZUN_BENCH_TRACE && console.error(`app-hidden: ${text}`);
// Progress goes to standard error; a step that takes far too long ends the run with
// what the app printed, rather than leaving it waiting.
let app;
let current = 'starting';
let watchdog;
const step = (text) => {
  current = text;
  console.error(`app-hidden: ${text}`);
  clearTimeout(watchdog);
  watchdog = setTimeout(() => {
    console.error(`app-hidden: no progress for 120 s after "${current}"; the app printed:\n${app?.stderr.slice(-3000) ?? ''}`);
    app?.kill();
    process.exit(1);
  }, 120_000 + idleSeconds * 1000);
  watchdog.unref();
};
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function kib(file, field) {
  const text = await fs.readFile(file, 'utf8').catch(() => '');
  const match = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return match ? Number(match[1]) : 0;
}

// PSS and RSS of the app and its web engine processes (not the agent it runs).
async function memory(pid) {
  if (process.env.ZUN_BENCH_SMAPS) {
    const text = await fs.readFile(`/proc/${pid}/smaps`, 'utf8');
    const sizes = new Map();
    let name = '';
    for (const line of text.split('\n')) {
      const mapping = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
      if (mapping) name = mapping[1] || '[anon]';
      const pss = line.match(/^Pss:\s+(\d+) kB/);
      if (pss) sizes.set(name, (sizes.get(name) ?? 0) + Number(pss[1]));
    }
    for (const [name, size] of [...sizes].sort((a, b) => b[1] - a[1]).slice(0, 12)) trace(`    ${(size / 1024).toFixed(1)} MiB ${name}`);
  }
  const tree = (await processTree(pid)).filter(({ pid: each, commandLine }) =>
    each === pid || commandLine.includes('QtWebEngineProcess'));
  let pss = 0;
  let rss = 0;
  for (const { pid: each, commandLine } of tree) {
    const own = await kib(`/proc/${each}/smaps_rollup`, 'Pss');
    pss += own;
    rss += await kib(`/proc/${each}/status`, 'VmRSS');
    trace(`  ${each} ${(own / 1024).toFixed(1)} MiB ${commandLine.slice(0, 60)}`);
  }
  return { pssMiB: pss / 1024, rssMiB: rss / 1024, processes: tree.length };
}

const runningOnScreen = async (page) => {
  const text = await bodyText(page);
  return text.includes('ZUN ON') && text.includes(HELD.title);
};

const service = await startHeldStandIn();
const sandbox = await makeSandbox();
try {
  const env = { ZUN_VELTO_RELEASE_HIDDEN_PAGE_MS: keepPage ? 'off' : String(RELEASE_MS) };
  let { page, port } = await launchSignedIn({ sandbox, service, env, launched: (launched) => (app = launched), step });
  step('signed in; idle with the window shown');
  const signedIn = await page.evaluate('JSON.stringify(Object.keys(localStorage).sort())');

  await pause(idleSeconds * 1000);
  const visibleIdle = await memory(app.pid);

  await answerConfirmations(page);
  await click(page, 'Go ZUN →', app);
  await until(() => fs.access(path.join(sandbox.root, 'agent-started')).then(() => true), app);
  await until(() => runningOnScreen(page), app);
  await pause(idleSeconds * 1000);
  const visibleSession = await memory(app.pid);
  step('session running; hiding and reopening');

  const hidden = [];
  const reopen = [];
  for (let round = 0; round < rounds; round++) {
    page.close(); // the engine keeps a page that a DevTools client holds
    await requestWindowClose();
    await until(async () => (await windowState()) === 'hidden', app);
    if (keepPage) await pause(RELEASE_MS);
    else await until(async () => (await rendererProcesses(app.pid)).length === 0, app);
    await pause(idleSeconds * 1000);
    hidden.push(await memory(app.pid));
    step(`round ${round + 1}: hidden, measured; reopening`);

    const asked = performance.timeOrigin + performance.now();
    const second = launchPlain(sandbox, []);
    page = await connectPage(port, app);
    const painted = await page.evaluate(FIRST_PAINT);
    if (!keepPage) reopen.push(painted - asked);
    step(`round ${round + 1}: painted`);
    const ended = await second.exited;
    if (ended.code !== 0) throw new Error(`the reopening launch ended ${JSON.stringify(ended)}:\n${second.stderr}`);
    await until(() => runningOnScreen(page), app);
    if ((await snapshot(page)).phase !== 'running') throw new Error('the session is no longer running');
    if ((await page.evaluate('JSON.stringify(Object.keys(localStorage).sort())')) !== signedIn) {
      throw new Error('the page lost stored sign-in or settings over the release');
    }
    await pause(1000);
  }

  const hiddenPss = median(hidden.map((m) => m.pssMiB));
  const hiddenRss = median(hidden.map((m) => m.rssMiB));
  const line = (name, m, extra = '') =>
    console.log(
      `  ${name.padEnd(18)} PSS ${m.pssMiB.toFixed(1).padStart(6)} MiB   RSS ${m.rssMiB.toFixed(1).padStart(6)} MiB   ${m.processes} processes${extra}`,
    );
  console.log(`memory of the app's processes after ${idleSeconds} s (hidden: median of ${rounds} rounds):`);
  line('visible, idle', visibleIdle);
  line('visible, session', visibleSession);
  line(keepPage ? 'hidden, page kept' : 'hidden, session', { pssMiB: hiddenPss, rssMiB: hiddenRss, processes: hidden[0].processes },
    `   ${(hiddenPss / visibleIdle.pssMiB).toFixed(2)}x visible idle, ${(hiddenPss / visibleSession.pssMiB).toFixed(2)}x visible session`);
  if (keepPage) console.log('reopen: the page was kept, nothing to load again');
  else console.log(
    `reopen to first contentful paint: median ${median(reopen).toFixed(0)} ms (${Math.min(...reopen).toFixed(0)}..${Math.max(...reopen).toFixed(0)} ms; ${rounds} rounds)`,
  );
  page.close();
} catch (error) {
  console.error(`app-hidden: failed at "${current}": ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  step('cleaning up');
  await app?.kill();
  await fs.writeFile(path.join(sandbox.root, 'agent-release'), '').catch(() => {});
  await service.close();
  await sandbox.remove();
  clearTimeout(watchdog);
}
// A connection of the page's protocol client or of the sign-in's HTTPS agent may
// linger after its peer is gone; nothing is left to wait for.
process.exit();
