// Shared pieces for the hook handler tests: temporary homes, real git repositories
// with a local bare origin, a recording HTTP service on 127.0.0.1, and a runner that
// starts the handler the way Claude Code does.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const HOOK = join(ROOT, 'artifacts', 'zun-hook.mjs');
export const SKILL = join(ROOT, 'artifacts', 'skills', 'zun-velto', 'SKILL.md');
export const MANIFEST = join(ROOT, 'artifacts', 'skills', 'zun-velto', 'artifact-version.json');

const created = [];
process.on('exit', () => {
  for (const dir of created) rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix = 'zun-hook-test-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  created.push(dir);
  return dir;
}

const GIT_ENV = {
  ...process.env,
  GIT_AUTHOR_NAME: 'Test',
  GIT_AUTHOR_EMAIL: 'test@example.invalid',
  GIT_COMMITTER_NAME: 'Test',
  GIT_COMMITTER_EMAIL: 'test@example.invalid',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
};

export async function git(folder, ...args) {
  const { stdout } = await execFileAsync('git', ['-C', folder, ...args], { env: GIT_ENV, encoding: 'utf8' });
  return stdout.trim();
}

// One committed checkout whose origin is a local bare repository ending in
// acme/tool.git; every test repository is a copy of it.
let template;
function repoTemplate() {
  template ??= (async () => {
    const root = tempDir('zun-hook-template-');
    const work = join(root, 'work');
    const bare = join(root, 'acme', 'tool.git');
    mkdirSync(work);
    mkdirSync(dirname(bare), { recursive: true });
    await execFileAsync('git', ['init', '-q', '--bare', bare], { env: GIT_ENV });
    await git(work, 'init', '-q', '-b', 'main');
    writeFileSync(join(work, 'README.md'), 'test\n');
    await git(work, 'add', 'README.md');
    await git(work, 'commit', '-q', '-m', 'start');
    await git(work, 'remote', 'add', 'origin', bare);
    return work;
  })();
  return template;
}

// A checkout on `branch` (main by default). `remote` replaces the origin URL; null
// removes the origin.
export async function makeRepo({ branch = 'main', remote } = {}) {
  const work = join(tempDir('zun-hook-repo-'), 'work');
  cpSync(await repoTemplate(), work, { recursive: true });
  if (remote === null) await git(work, 'remote', 'remove', 'origin');
  else if (remote !== undefined) await git(work, 'remote', 'set-url', 'origin', remote);
  if (branch !== 'main') await git(work, 'checkout', '-q', '-b', branch);
  return work;
}

// The handler's state folder inside the temporary folder: this user's own.
export const STATE_FOLDER = `zun-velto-runs-${process.getuid()}`;

// A home folder, a temporary folder for state files, and a bin folder placed first on
// PATH holding a `gh` that answers from $FAKE_GH_JSON, sleeps for $FAKE_GH_SLEEP, or
// fails.
export function makeSandbox() {
  const root = tempDir();
  const home = join(root, 'home');
  const tmp = join(root, 'tmp');
  const bin = join(root, 'bin');
  for (const dir of [home, tmp, bin]) mkdirSync(dir);
  const gh = join(bin, 'gh');
  writeFileSync(
    gh,
    '#!/bin/sh\n' +
      'if [ -n "$FAKE_GH_SLEEP" ]; then exec sleep "$FAKE_GH_SLEEP"; fi\n' +
      'if [ -n "$FAKE_GH_JSON" ]; then printf "%s\\n" "$FAKE_GH_JSON"; exit 0; fi\n' +
      'echo "no pull requests found" >&2\nexit 1\n',
  );
  chmodSync(gh, 0o755);
  return {
    root,
    home,
    tmp,
    bin,
    stateDir: join(tmp, STATE_FOLDER),
    env(extra = {}) {
      return {
        PATH: `${bin}:${process.env.PATH}`,
        HOME: home,
        XDG_CONFIG_HOME: join(home, '.config'),
        TMPDIR: tmp,
        GIT_CONFIG_NOSYSTEM: '1',
        ...extra,
      };
    },
    statePath(safeId) {
      return join(tmp, STATE_FOLDER, `${safeId}.json`);
    },
    readState(safeId) {
      const path = join(tmp, STATE_FOLDER, `${safeId}.json`);
      return existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')) : undefined;
    },
    writeConfig(relative, content) {
      const path = join(home, relative);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, typeof content === 'string' ? content : JSON.stringify(content));
      return path;
    },
  };
}

// A service on 127.0.0.1 that records every request and answers through `respond`
// (default: POST -> 201 {"id": "run-<n>"}, anything else -> 200 {}). An answer may
// be `hang` (none at all), or `partial` text: the start of a longer body, after which
// the service waits, or with `cut` closes the connection. `tls` ({ key, cert }) makes
// it an HTTPS service.
export async function startService(respond, { tls } = {}) {
  const requests = [];
  let runCount = 0;
  const handle = (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const request = { method: req.method, url: req.url, headers: req.headers, text, body: text ? JSON.parse(text) : undefined };
      requests.push(request);
      const answer = (respond && (await respond(request))) ?? (req.method === 'POST' ? { status: 201, json: { id: `run-${++runCount}` } } : { status: 200, json: {} });
      if (answer.hang) return; // never answer
      if (answer.partial !== undefined) {
        res.writeHead(answer.status, { 'content-type': 'application/json', 'content-length': '1000' });
        res.write(answer.partial, () => answer.cut && res.socket.destroy());
        return;
      }
      res.writeHead(answer.status, { 'content-type': 'application/json' });
      res.end(answer.raw ?? JSON.stringify(answer.json));
    });
  };
  const server = tls ? createTlsServer(tls, handle) : createServer(handle);
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen));
  const { port } = server.address();
  return {
    requests,
    api: `${tls ? 'https' : 'http'}://127.0.0.1:${port}/v1`,
    close: () =>
      new Promise((resolveClose) => {
        server.closeAllConnections();
        server.close(() => resolveClose());
      }),
  };
}

// Runs a program with `input` on standard input; resolves to its exit status and output.
export function runProcess(command, args, { env, cwd, input = '' } = {}) {
  return new Promise((resolveRun, rejectRun) => {
    const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.on('error', rejectRun);
    child.on('close', (code, signal) =>
      resolveRun({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8') }),
    );
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// Starts the handler the way Claude Code does: the event as JSON on standard input.
export function runHook(event, { env, cwd, script = HOOK } = {}) {
  const input = typeof event === 'string' ? event : JSON.stringify(event);
  return runProcess(process.execPath, [script], { env, cwd, input });
}

// Handles `event` through the module's handleEvent, in a process of its own, as an
// event that began `begunMsAgo` before: that much less is left of its deadline.
export function runLateEvent(event, { env, begunMsAgo }) {
  const program =
    `const hook = await import(${JSON.stringify(pathToFileURL(HOOK).href)});\n` +
    'await hook.handleEvent(JSON.parse(process.argv[1]), performance.now() - Number(process.argv[2]));';
  return runProcess(process.execPath, ['--input-type=module', '-e', program, JSON.stringify(event), String(begunMsAgo)], { env });
}

export function noticeLine(message) {
  return `${JSON.stringify({ systemMessage: message, suppressOutput: true })}\n`;
}

export const FIX_HINT = 'Name the branch for the issue (e.g. feat/123-thing), or set ZUN_ISSUE=owner/repo#123.';
