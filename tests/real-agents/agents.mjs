// The agents' real command-line programs (from this folder's node_modules), set up in a
// sandbox to talk only to a scripted model endpoint (model-server.mjs).
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

export const realAgentProgram = (agent) => path.join(here, 'node_modules', '.bin', agent);

// Whether `npm ci` has been run here; tests skip with this reason otherwise.
export async function realAgentsMissing() {
  for (const agent of ['claude', 'codex']) {
    try {
      await fs.access(realAgentProgram(agent), fs.constants.X_OK);
    } catch {
      return `${realAgentProgram(agent)} is not installed: run npm ci in tests/real-agents (scripts/setup does)`;
    }
  }
  return null;
}

// Puts the real `agent` first on the sandbox's PATH (sandbox.bin) and points it at
// `modelUrl`. Answers the environment changes to apply.
export async function installRealAgent(sandbox, agent, modelUrl) {
  await fs.symlink(realAgentProgram(agent), path.join(sandbox.bin, agent));
  if (agent === 'claude') {
    return {
      ANTHROPIC_BASE_URL: modelUrl,
      ANTHROPIC_API_KEY: 'sk-ant-test-offline',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      CLAUDE_CODE_MAX_RETRIES: '0',
    };
  }
  const codexHome = path.join(sandbox.home, '.codex');
  await fs.mkdir(codexHome, { recursive: true });
  await fs.writeFile(
    path.join(codexHome, 'config.toml'),
    [
      'model = "gpt-test"',
      'model_provider = "scripted"',
      '[model_providers.scripted]',
      'name = "scripted"',
      `base_url = "${modelUrl}/v1"`,
      'wire_api = "responses"',
      'request_max_retries = 0',
      'stream_max_retries = 0',
      'supports_websockets = false',
      '',
    ].join('\n'),
  );
  const login = execFile(realAgentProgram('codex'), ['login', '--with-api-key'], { env: sandbox.env });
  login.stdin.end('sk-test-offline\n');
  await new Promise((resolve, reject) =>
    login.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`codex login exited ${code}`)))),
  );
  return {};
}

export { run };
