// Launches the real zun.velto application (under the Xvfb display the suite runs in)
// in a private sandbox of folders, and talks to its page over the DevTools protocol.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { build } from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const buildDir = process.env.ZUN_BUILD_DIR ?? path.join(repoRoot, 'build');
export const appPath = process.env.ZUN_VELTO_APP ?? path.join(buildDir, 'src', 'app', 'zun-velto');
const x11Helper = process.env.ZUN_TEST_X11_WINDOW ?? path.join(buildDir, 'tests', 'app', 'zun-test-x11-window');

export const APP_ORIGIN = 'zun-velto://app';
export const WINDOW_TITLE = 'zun.velto';
const run = promisify(execFile);

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Repeats `probe` until it answers something truthy; gives up when `app` (if given)
// has ended. The test's own timeout bounds the wait.
export async function until(probe, app) {
  for (;;) {
    if (app && !app.running) {
      throw new Error(`the app ended (${JSON.stringify(app.exitStatus)}) while waiting:\n${app.stderr.slice(-2000)}`);
    }
    let value;
    try {
      value = await probe();
    } catch {
      value = undefined;
    }
    if (value) return value;
    await pause(50);
  }
}

// A private HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, plus a bin folder first on PATH.
export async function makeSandbox() {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'zun-app-test-'));
  const dirs = Object.fromEntries(['home', 'config', 'runtime', 'bin'].map((name) => [name, path.join(root, name)]));
  for (const dir of Object.values(dirs)) await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DATA_HOME: path.join(dirs.home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(dirs.home, '.cache'),
    PATH: `${dirs.bin}:${process.env.PATH}`,
  };
  delete env.ZUN_KEY;
  delete env.ZUN_VELTO_DEV_SERVER;
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  delete env.ZUN_VELTO_RELEASE_HIDDEN_PAGE_MS;
  // No session bus unless a test starts its own (startNotificationService).
  env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(root, 'no-session-bus')}`;
  // Chromium refuses to run its sandbox as root.
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return {
    root,
    ...dirs,
    env,
    async writeProgram(name, text) {
      const file = path.join(dirs.bin, name);
      await fs.writeFile(file, text, { mode: 0o755 });
      return file;
    },
    async remove() {
      await fs.rm(root, { recursive: true, force: true });
    },
  };
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// One app process. `exited` resolves to { code, signal }.
export class AppProcess {
  constructor(child) {
    this.child = child;
    this.pid = child.pid;
    this.stdout = '';
    this.stderr = '';
    this.exitStatus = null;
    child.stdout.setEncoding('utf8').on('data', (text) => (this.stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (this.stderr += text));
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
    });
  }

  get running() {
    return this.exitStatus === null;
  }

  signal(name) {
    this.child.kill(name);
  }

  async kill() {
    if (!this.running) return;
    this.child.kill('SIGKILL');
    await this.exited;
  }
}

// The app starts in the sandbox's home folder, or in its `workingFolder` when set.
export function launch(sandbox, args = [], extraEnv = {}) {
  const child = spawn(appPath, args, {
    cwd: sandbox.workingFolder ?? sandbox.home,
    env: { ...sandbox.env, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new AppProcess(child);
}

// Launches the app with the DevTools protocol open and connects to its page.
export async function launchWithPage(sandbox, args = [], origin = APP_ORIGIN, extraEnv = {}) {
  const port = await freePort();
  const app = launch(sandbox, args, { ...extraEnv, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` });
  const page = await connectPage(port, app, origin).catch(async (error) => {
    await app.kill();
    throw error;
  });
  return { app, page, port };
}

// Connects (again) to the app's page over its DevTools port once it shows the front end.
export async function connectPage(port, app, origin = APP_ORIGIN) {
  const target = await until(async () => {
    if (!app.running) throw new Error(`the app ended early: ${JSON.stringify(app.exitStatus)}\n${app.stderr}`);
    const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
    return targets.find((t) => t.type === 'page' && t.url.startsWith(origin));
  }, app);
  const page = await Page.connect(target.webSocketDebuggerUrl);
  // The target may still show the blank document it starts with.
  await until(() => page.evaluate(`location.href.startsWith(${JSON.stringify(origin)}) && document.readyState === "complete"`), app);
  return page;
}

export class Page {
  static async connect(url) {
    const socket = new WebSocket(url);
    await new Promise((resolve, reject) => {
      socket.addEventListener('open', resolve, { once: true });
      socket.addEventListener('error', () => reject(new Error(`cannot open ${url}`)), { once: true });
    });
    return new Page(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.nextId = 0;
    this.pending = new Map();
    socket.addEventListener('message', (event) => {
      const message = JSON.parse(event.data);
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(message.error.message));
      else waiter.resolve(message.result);
    });
    socket.addEventListener('close', () => {
      for (const waiter of this.pending.values()) waiter.reject(new Error('the page connection closed'));
      this.pending.clear();
    });
  }

  send(method, params = {}) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates an expression in the page (awaiting a promise) and answers its value.
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      const thrown = result.exceptionDetails.exception;
      throw new Error(thrown?.value ?? thrown?.description ?? result.exceptionDetails.text);
    }
    return result.result.value;
  }

  // Puts a fresh copy of the front end's shell module into the page as
  // `globalThis.shellUnderTest`; it shares the page's one web-channel connection.
  async loadShellModule() {
    const bundle = await shellBundle();
    await this.evaluate(bundle);
    return this.evaluate('typeof globalThis.shellUnderTest.invoke');
  }

  close() {
    this.socket.close();
  }
}

let bundled;
function shellBundle() {
  bundled ??= build({
    entryPoints: [path.join(repoRoot, 'apps', 'desktop', 'src', 'shell', 'index.ts')],
    bundle: true,
    format: 'iife',
    globalName: 'shellUnderTest',
    target: 'es2021',
    write: false,
  }).then((result) => result.outputFiles[0].text);
  return bundled;
}

// "shown", "hidden" or "absent": the application window (or another window with the
// given title) as the X server sees it.
export async function windowState(title = WINDOW_TITLE) {
  const { stdout } = await run(x11Helper, ['state', title]);
  return stdout.trim();
}

// How many windows with this title are shown (the application's dialogs share its title).
export async function shownWindows(title = WINDOW_TITLE) {
  const { stdout } = await run(x11Helper, ['count', title]);
  return Number(stdout.trim());
}

// Presses Return or Escape in the shown window with this title (its dialog, when one
// with the same title is open).
// A dialog's native window may be replaced right after it first shows, so a press
// that found no window is tried again.
export async function pressKey(title, key) {
  await until(async () => {
    await run(x11Helper, ['key', title, key]);
    return true;
  });
}

// Asks the window to close, as a window manager's close button does.
export async function requestWindowClose() {
  await run(x11Helper, ['close', WINDOW_TITLE]);
}

// A stand-in for the service whose claim is answered only when the test says so, with
// an error carrying `claimError`: a 409, which ends the session at once (a passing
// error such as a 503 would be waited out).
export async function startService({ claimError = 'closed for the test' } = {}) {
  const requests = [];
  let releaseClaim;
  const claimReleased = new Promise((resolve) => (releaseClaim = resolve));
  let claimSeen;
  const claimArrived = new Promise((resolve) => (claimSeen = resolve));
  const server = http.createServer(async (request, response) => {
    requests.push(`${request.method} ${request.url}`);
    if (request.url.endsWith('/claim-next')) {
      claimSeen();
      await claimReleased;
      response.writeHead(409, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ error: { code: 'closed', message: claimError } }));
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end('{}');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    claimArrived,
    releaseClaim: () => releaseClaim(),
    close: () => {
      releaseClaim();
      server.closeAllConnections();
      server.close();
    },
  };
}

// A private session bus with a stand-in desktop notification service on it. Its
// `address` goes into DBUS_SESSION_BUS_ADDRESS; `notifications()` lists each Notify
// call received; `invoke(id, action)` makes the service report an activation. With
// `markup`, the service says it reads markup in notification bodies.
export async function startNotificationService(root, { markup = false } = {}) {
  const config = path.join(root, 'session-bus.conf');
  await fs.writeFile(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${root}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await firstLine(bus.stdout);
  const service = spawn(path.join(here, 'fake_notifications.py'), [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, FAKE_NOTIFICATIONS_MARKUP: markup ? '1' : '0' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const received = [];
  let buffered = '';
  let ready;
  const started = new Promise((resolve) => (ready = resolve));
  service.stdout.setEncoding('utf8').on('data', (text) => {
    buffered += text;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      if (line === 'ready') ready();
      else if (line) received.push(JSON.parse(line));
    }
  });
  await started;
  return {
    address,
    notifications: () => [...received],
    invoke: (id, action) => service.stdin.write(`invoke ${id} ${action}\n`),
    async stop() {
      for (const child of [service, bus]) {
        if (child.exitCode === null && child.signalCode === null) {
          child.kill('SIGTERM');
          await once(child, 'exit');
        }
      }
    },
  };
}

async function firstLine(stream) {
  let text = '';
  stream.setEncoding('utf8');
  for await (const chunk of stream) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  return text.split('\n')[0].trim();
}
