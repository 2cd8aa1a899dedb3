// The whole application against the local service stand-in: the zun-velto-standin
// build (its front end talks to 127.0.0.1:18787, sign-in over TLS on :18788), a fake
// browser (xdg-open) and a fake coding agent (claude) first on PATH, and a checkout
// whose origin is a local bare repository.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';

import { AppProcess, connectPage, freePort, makeSandbox, repoRoot, until } from '../app/harness.mjs';
import { processTree, rendererProcesses } from '../app/process_tree.mjs';
import { startDevService } from '../../tools/dev-service/server.mjs';

export { connectPage, makeSandbox, processTree, rendererProcesses, repoRoot, until };

export const API_PORT = 18787;
export const AUTH_TLS_PORT = 18788;
const buildDir = path.resolve(process.env.ZUN_BUILD_DIR ?? path.join(repoRoot, 'build'));
export const standinApp = path.resolve(
  process.env.ZUN_VELTO_STANDIN_APP ?? path.join(buildDir, 'src', 'app', 'zun-velto-standin'),
);

// The command-line companion built beside it.
export const cliPath = path.resolve(process.env.ZUN_VELTO_CLI ?? path.join(buildDir, 'zun-velto-cli'));

// Fails clearly when the stand-in build is missing.
export async function ensureStandInBuilt() {
  await fs.access(standinApp, fs.constants.X_OK).catch(() => {
    throw new Error(`${standinApp} is not built: run scripts/build (it builds apps/desktop's dist-standin too).`);
  });
}

const runFile = promisify(execFile);
export const git = async (cwd, ...args) => (await runFile('git', ['-C', cwd, ...args])).stdout.trim();

// Fails with a clear message when a fixed port is in use.
async function ensureFree(port) {
  const server = net.createServer();
  server.listen(port, '127.0.0.1');
  const [error] = await Promise.race([once(server, 'listening').then(() => [null]), once(server, 'error')]);
  if (error) {
    throw new Error(
      `Port ${port} on 127.0.0.1 is taken (${error.code}); the stand-in build of the app expects the service there. ` +
        'Stop whatever listens on it (a running scripts/demo?) and run again.',
    );
  }
  server.close();
  await once(server, 'close');
}

export async function startStandIn(seed) {
  await ensureStandInBuilt();
  await ensureFree(API_PORT);
  await ensureFree(AUTH_TLS_PORT);
  return startDevService({ port: API_PORT, authTlsPort: AUTH_TLS_PORT, seed });
}

// GET over TLS trusting exactly the stand-in's certificate; answers status and headers.
export function getTls(url, ca) {
  return new Promise((resolve, reject) => {
    const request = https.get(url, { ca }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers }));
    });
    request.on('error', reject);
  });
}

// A bare "origin" plus a checkout of it whose remote reads as GitHub's scp-like form
// (git@github.com:<repo>.git): its ssh command is a shim that serves the bare
// repository locally, so fetch and push stay on this machine.
export async function makeOrigin(root, repo, defaultBranch = 'main') {
  const bare = path.join(root, 'origins', `${repo}.git`);
  const checkout = path.join(root, 'checkouts', repo.split('/')[1]);
  const shim = path.join(root, 'origins', 'ssh-shim');
  await fs.mkdir(path.dirname(bare), { recursive: true });
  await fs.writeFile(
    shim,
    '#!/bin/sh\n' +
      '# ssh stand-in for git: runs "git-upload-pack \'owner/name.git\'" (or receive-pack) on\n' +
      '# the bare repository of that name next to this script.\n' +
      'for last in "$@"; do :; done\n' +
      'service=${last%% *}\n' +
      "repo=$(printf '%s' \"${last#* }\" | tr -d \"'\")\n" +
      'case "$service" in git-upload-pack|git-receive-pack) ;; *) echo "ssh-shim: refused $service" >&2; exit 1;; esac\n' +
      'case "$repo" in *..*|/*) echo "ssh-shim: refused $repo" >&2; exit 1;; esac\n' +
      `exec "$service" "$(dirname "$0")/$repo"\n`,
    { mode: 0o755 },
  );
  await runFile('git', ['init', '-q', '--bare', '-b', defaultBranch, bare]);
  await runFile('git', ['init', '-q', '-b', defaultBranch, checkout]);
  await git(checkout, 'config', 'user.name', 'Test Developer');
  await git(checkout, 'config', 'user.email', 'dev@example.com');
  await git(checkout, 'config', 'core.sshCommand', shim);
  await git(checkout, 'config', 'ssh.variant', 'simple');
  await fs.writeFile(path.join(checkout, 'README.md'), `# ${repo}\n`);
  await git(checkout, 'add', 'README.md');
  await git(checkout, 'commit', '-q', '-m', 'First commit');
  await git(checkout, 'remote', 'add', 'origin', `git@github.com:${repo}.git`);
  await git(checkout, 'push', '-q', '-u', 'origin', defaultBranch);
  return { bare, checkout };
}

// The fake browser: records each URL it is asked to open, one a line.
export async function installFakeBrowser(sandbox) {
  const record = path.join(sandbox.root, 'opened-urls.txt');
  await sandbox.writeProgram('xdg-open', `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  return {
    async urls() {
      return (await fs.readFile(record, 'utf8').catch(() => '')).split('\n').filter(Boolean);
    },
  };
}

// The fake coding agent. It passes the preflight and, as the agent, answers by the
// issue named in its prompt, as listed in `outcomes` (issue id -> "change",
// "needs_input", "no_change" or "hold"). "hold" writes <root>/agent-started and waits
// until <root>/agent-release exists or <root> is removed.
export async function installFakeAgent(sandbox, outcomes) {
  const cases = Object.entries(outcomes)
    .map(([issue, outcome]) => `  '${issue}') outcome=${outcome};;\n`)
    .join('');
  const script =
    '#!/bin/sh\n' +
    'case "$1" in\n' +
    '  --help) echo "Usage: claude [options] --permission-mode <mode> --safe-mode --no-session-persistence"; exit 0;;\n' +
    '  auth) echo "Signed in (fake agent)"; exit 0;;\n' +
    'esac\n' +
    'for prompt in "$@"; do :; done\n' +
    "issue=$(printf '%s\\n' \"$prompt\" | sed -n 's/^Issue: //p' | head -n 1)\n" +
    'outcome=unknown\n' +
    'case "$issue" in\n' +
    cases +
    'esac\n' +
    'echo "fake agent: working on $issue" >&2\n' +
    'case "$outcome" in\n' +
    '  change) printf \'%s\\n\' "Worked on $issue" > CHANGE.md\n' +
    '    printf \'%s\\n\' \'{"result":"DONE\\n\\nAdded CHANGE.md."}\';;\n' +
    '  needs_input) printf \'%s\\n\' \'{"result":"NEEDS_INPUT: Which colour should it be?\\n\\nNothing changed."}\';;\n' +
    '  no_change) printf \'%s\\n\' \'{"result":"DONE\\n\\nAlready done; nothing to change."}\';;\n' +
    // A held run tells what it does in Claude Code's stream-json events, then waits.
    '  hold) printf \'%s\\n\' \'{"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"npm test"}}]}}\'\n' +
    '    printf \'%s\\n\' \'{"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"Waiting for the test to let go."}]}}\'\n' +
    `    : > '${sandbox.root}/agent-started'\n` +
    `    while [ ! -e '${sandbox.root}/agent-release' ]; do [ -d '${sandbox.root}' ] || exit 1; sleep 0.05; done\n` +
    '    printf \'%s\\n\' \'{"type":"result","result":"FAILED: released by the test"}\';;\n' +
    '  *) echo "{\\"result\\":\\"FAILED: unexpected issue $issue\\"}";;\n' +
    'esac\n';
  await sandbox.writeProgram('claude', script);
}

// The stand-in app with the DevTools protocol open, connected to its page.
// `port` is the DevTools port, for connecting to the page again (connectPage).
export async function launchStandIn(sandbox, args = [], extraEnv = {}) {
  const port = await freePort();
  const child = spawn(standinApp, args, {
    cwd: sandbox.home,
    env: {
      ...sandbox.env,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // Trusts the stand-in's self-signed sign-in certificate; test processes only.
      QTWEBENGINE_CHROMIUM_FLAGS: '--ignore-certificate-errors',
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const app = new AppProcess(child);
  const page = await connectPage(port, app).catch(async (error) => {
    await app.kill();
    throw error;
  });
  return { app, page, port };
}

// Launches without the DevTools protocol (a second instance hands its link over).
export function launchPlain(sandbox, args) {
  const child = spawn(standinApp, args, {
    cwd: sandbox.home,
    env: { ...sandbox.env, QTWEBENGINE_CHROMIUM_FLAGS: '--ignore-certificate-errors' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new AppProcess(child);
}

// Text of the page's body (what a user reads).
export const bodyText = (page) => page.evaluate('document.body.innerText');

// Clicks the button (or link) whose text is `label` with real mouse events.
export async function click(page, label, app) {
  const point = await until(
    () =>
      page.evaluate(`(() => {
        const label = ${JSON.stringify(label)};
        const element = [...document.querySelectorAll('button, a')].find(
          (each) => each.textContent.trim() === label && !each.disabled);
        if (!element) return null;
        element.scrollIntoView({ block: 'center' });
        const box = element.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      })()`),
    app,
  );
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: point.x, y: point.y, button: 'left', clickCount: 1 });
  }
}

// Clicks the `index`-th (from 0) enabled element labelled `label`.
export async function clickNth(page, label, index) {
  const point = await page.evaluate(`(() => {
    const element = [...document.querySelectorAll('button, a')].filter(
      (each) => each.textContent.trim() === ${JSON.stringify(label)} && !each.disabled)[${index}];
    if (!element) return null;
    element.scrollIntoView({ block: 'center' });
    const box = element.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  })()`);
  if (!point) throw new Error(`no enabled "${label}" number ${index + 1}`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: point.x, y: point.y, button: 'left', clickCount: 1 });
  }
}

// Every file under `folder`, as paths relative to it.
export async function listFiles(folder) {
  const entries = await fs.readdir(folder, { recursive: true, withFileTypes: true });
  return entries
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(folder, path.join(entry.parentPath ?? entry.path, entry.name)));
}

// One command of the app's table, called through the page's shell connection;
// a command error fails the test with its text.
export const command = (page, name, args) =>
  page
    .evaluate(`globalThis.__zunVeltoShellConnection.then(({ shell }) => new Promise((resolve) =>
      shell.invoke(${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(args))}, (reply) => resolve(JSON.parse(reply)))))`)
    .then((reply) => {
      if (!('ok' in reply)) throw new Error(`${name}: ${JSON.stringify(reply)}`);
      return reply.ok;
    });

export const snapshot = (page) =>
  page.evaluate(`globalThis.__zunVeltoShellConnection.then(({ shell }) => new Promise((resolve) =>
    shell.invoke('inspect_zun_supervisor', '{}', (reply) => resolve(JSON.parse(reply).ok))))`);

// The yes/no questions are native modal dialogs that the DevTools protocol cannot
// answer in this web engine, so the page is left without the shell's own dialog and
// its fallback, the page's confirm, is replaced by one that records the question and
// answers yes.
export const answerConfirmations = (page) =>
  page.evaluate(`(async () => {
    globalThis.confirmations ??= [];
    window.confirm = (text) => { globalThis.confirmations.push(String(text)); return true; };
    const connection = await globalThis.__zunVeltoShellConnection;
    if (connection) connection.shell.confirm = undefined;
    return true;
  })()`);
export const confirmations = (page) => page.evaluate('globalThis.confirmations');

// Signs in as the stand-in's user: clicks "Sign in with GitHub", follows the authorize
// URL the fake browser got to its zunvelto:// callback and hands that to a second
// launch (which passes it on and ends). Answers the authorize URL.
export async function signInThroughBrowser({ page, app, browser, service, sandbox }) {
  const opened = (await browser.urls()).length;
  await click(page, 'Sign in with GitHub', app);
  const authorize = await until(async () => (await browser.urls())[opened], app);
  const answer = await getTls(authorize, service.certificate);
  if (answer.status !== 302) throw new Error(`the authorize address answered ${answer.status}, not 302`);
  const callback = answer.headers.location;
  if (!/^zunvelto:\/\/auth\/callback\?code=/.test(callback ?? '')) throw new Error(`unexpected callback ${callback}`);
  const second = launchPlain(sandbox, [callback]);
  const ended = await second.exited;
  if (ended.code !== 0) throw new Error(`the second launch ended ${JSON.stringify(ended)}:\n${second.stderr}`);
  return authorize;
}
