// One session of zun-velto-cli with an agent's real command-line program, offline: the
// service is the local stand-in, the model a scripted endpoint on 127.0.0.1, the origin
// a local bare repository.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';

import { makeOrigin, makeSandbox, repoRoot } from '../e2e/harness.mjs';
import { startDevService } from '../../tools/dev-service/server.mjs';
import { installRealAgent } from './agents.mjs';
import { startModelServer } from './model-server.mjs';

const cli = path.resolve(process.env.ZUN_VELTO_CLI ?? path.join(repoRoot, 'build', 'zun-velto-cli'));
const safeName = (text) => text.replace(/[^A-Za-z0-9-]/g, '').slice(0, 24);
export const REPO = 'acme/web';

// Runs one session with `agent` and the model `script`, a function of the first issue's
// worktree path. Options: `env`, changes to the agent's environment (an undefined value
// removes the variable); `issues`, the queue (one issue by default); `onState`, called
// with the service's state about five times a second while the session runs. Answers
// what a test looks at.
export async function runSession(agent, script, extraInput = {}, options = {}) {
  const sandbox = await makeSandbox();
  const issues = options.issues ?? [
    { repo: REPO, number: 1, title: 'Add hello.txt', body: 'Create hello.txt saying hello.' },
  ];
  const service = await startDevService({
    port: 0,
    seed: { accounts: [{ login: 'octo', watchedRepos: [REPO] }], issues },
  });
  const control = async (route, body) => {
    const res = await fetch(`${service.url}/__control/${route}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return res.json();
  };
  const { key } = await control('keys', { login: 'octo' });
  const session = await control('sessions', { login: 'octo', agent });
  const dataFolder = path.join(sandbox.config, 'velto.zun.desktop');
  const worktree = path.join(dataFolder, 'worktrees', safeName(session.id), 'acme-web-issue-1');
  const model = await startModelServer(script(worktree));
  const { checkout, bare } = await makeOrigin(sandbox.root, REPO);
  const env = { ...sandbox.env, ...(await installRealAgent(sandbox, agent, model.url)) };
  for (const [name, value] of Object.entries(options.env ?? {})) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const input = { sessionId: session.id, agent, apiUrl: service.url, apiKey: key, workspaces: { [REPO]: checkout }, ...extraInput };
  const child = spawn(cli, ['run-session', JSON.stringify(input)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let watching = Boolean(options.onState);
  const watcher = (async () => {
    while (watching) {
      options.onState(await control('state'));
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  })();
  const code = await exited;
  watching = false;
  await watcher;
  const state = await control('state');
  const historyDir = path.join(dataFolder, 'history');
  const [journalFile] = (await fs.readdir(historyDir).catch(() => [])).filter((f) => f.endsWith('.json'));
  if (!journalFile) throw new Error(`no journal; exit ${code}\n${stdout}\n${stderr}`);
  const journal = JSON.parse(await fs.readFile(path.join(historyDir, journalFile), 'utf8'));
  const cleanup = async () => {
    await model.close();
    await service.close();
    await sandbox.remove();
  };
  return { code, stdout, stderr, state, journal, model, worktree, bare, cleanup, session };
}
