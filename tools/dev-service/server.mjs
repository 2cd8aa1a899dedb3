#!/usr/bin/env node
// A local stand-in for the zun.velto service and its GitHub sign-in, for tests and an
// offline demo. Serves on 127.0.0.1 only. Use it as a library:
//
//   import { startDevService } from './server.mjs';
//   const service = await startDevService({ port: 0, seed });
//   ... service.url ... await service.close();
//
// or as a command, which prints one JSON line with its URLs when it is ready:
//
//   node tools/dev-service/server.mjs --port 8787 --seed seed.json
import { createServer } from 'node:http';
import { readFileSync, realpathSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { SignIn } from './lib/auth.mjs';
import {
  DEFAULT_ALLOWED_ORIGINS,
  DEFAULT_ALLOWED_REDIRECTS,
  compileOrigins,
  compileRedirects,
} from './lib/http.mjs';
import { Faults, RequestLog } from './lib/recorder.mjs';
import { handleRequest } from './lib/routes.mjs';
import { DEFAULT_KEY_PREFIX, ServiceState } from './lib/state.mjs';

export { DEFAULT_ALLOWED_ORIGINS, DEFAULT_ALLOWED_REDIRECTS, DEFAULT_KEY_PREFIX };

const HOST = '127.0.0.1';

// Options (all optional):
//   port                  0 picks a free port
//   seed                  seed object (format in README.md)
//   allowOrigins          origins allowed to call from a browser (replaces the default)
//   allowRedirects        where sign-in may send its code (replaces the default)
//   keyPrefix             start of every issued reporting key ("zun_live_")
//   publishableKey        when set, sign-in requests must carry it as `apikey`
//   requireGithubToken    refuse queue work until the account stored a GitHub token
//   accessTokenTtlSeconds lifetime of access tokens (3600)
//   jwtSecret             signing secret of access tokens (random)
export async function startDevService(options = {}) {
  const port = options.port ?? 0;
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`Invalid port: ${options.port}`);
  const state = new ServiceState({
    keyPrefix: options.keyPrefix ?? DEFAULT_KEY_PREFIX,
    requireGithubToken: options.requireGithubToken ?? false,
    accessTokenTtlSeconds: options.accessTokenTtlSeconds ?? 3600,
  });
  const signIn = new SignIn(state, {
    jwtSecret: options.jwtSecret,
    redirectAllowed: compileRedirects(options.allowRedirects ?? DEFAULT_ALLOWED_REDIRECTS),
  });
  const log = new RequestLog();
  const faults = new Faults();
  const service = {
    options: { publishableKey: options.publishableKey ?? null },
    state,
    signIn,
    log,
    faults,
    originAllowed: compileOrigins(options.allowOrigins ?? DEFAULT_ALLOWED_ORIGINS),
    // Back to an empty world (optionally seeded); held requests are dropped, the log
    // and the faults are cleared. The options stay.
    reset(seed) {
      faults.dropAll();
      log.clear();
      state.clear();
      return seed === undefined ? { reset: true } : { reset: true, seeded: state.seed(seed) };
    },
  };
  if (options.seed !== undefined) state.seed(options.seed);

  const server = createServer((req, res) => {
    handleRequest(service, req, res).catch((error) => {
      // handleRequest answers its own failures; this only guards against a broken socket.
      if (!res.headersSent) res.destroy(error);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;
  const url = `http://${HOST}:${actualPort}`;
  signIn.issuer = `${url}/auth/v1`;

  let closing = null;
  return {
    url,
    port: actualPort,
    apiUrl: url,
    hookApiUrl: `${url}/v1`,
    authUrl: `${url}/auth/v1`,
    controlUrl: `${url}/__control`,
    state,
    signIn,
    log,
    faults,
    reset: (seed) => service.reset(seed),
    close() {
      closing ??= new Promise((resolve) => {
        faults.dropAll();
        log.cancelWaiters(new Error('The service closed.'));
        server.close(() => resolve());
        server.closeAllConnections();
      });
      return closing;
    },
  };
}

// ---- command line ------------------------------------------------------------------

const USAGE = `Usage: node tools/dev-service/server.mjs [options]
  --port N                 port on 127.0.0.1 (0 picks one; default $ZUN_DEV_SERVICE_PORT or 0)
  --seed FILE              seed JSON file (see README.md)
  --allow-origin ORIGIN    allowed browser origin; repeat or separate with commas
                           (default: ${DEFAULT_ALLOWED_ORIGINS.join(', ')})
  --allow-redirect URL     allowed sign-in redirect; repeat or separate with commas
                           (default: ${DEFAULT_ALLOWED_REDIRECTS.join(', ')})
  --key-prefix TEXT        start of issued reporting keys (default ${DEFAULT_KEY_PREFIX})
  --publishable-key KEY    require this apikey header on sign-in requests
  --require-github-token   refuse queue work until a GitHub token was stored
  --access-token-ttl SECS  access token lifetime (default 3600)
  --help                   this text`;

export function parseArguments(argv, env = {}) {
  const options = {};
  const list = (name) => (options[name] ??= []);
  const needValue = (flag, value) => {
    if (value === undefined || value.startsWith('--')) throw new Error(`${flag} needs a value.`);
    return value;
  };
  const integer = (flag, text) => {
    if (!/^\d+$/.test(text)) throw new Error(`${flag} needs a whole number, not "${text}".`);
    return Number(text);
  };
  if (env.ZUN_DEV_SERVICE_PORT !== undefined && env.ZUN_DEV_SERVICE_PORT !== '') {
    options.port = integer('ZUN_DEV_SERVICE_PORT', env.ZUN_DEV_SERVICE_PORT);
  }
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const [flag, inline] = arg.includes('=') ? [arg.slice(0, arg.indexOf('=')), arg.slice(arg.indexOf('=') + 1)] : [arg, undefined];
    const value = () => (inline !== undefined ? inline : needValue(flag, argv[++i]));
    switch (flag) {
      case '--help':
      case '-h':
        options.help = true;
        break;
      case '--port':
        options.port = integer(flag, value());
        break;
      case '--seed':
        options.seedFile = value();
        break;
      case '--allow-origin':
        list('allowOrigins').push(...value().split(',').map((s) => s.trim()).filter(Boolean));
        break;
      case '--allow-redirect':
        list('allowRedirects').push(...value().split(',').map((s) => s.trim()).filter(Boolean));
        break;
      case '--key-prefix':
        options.keyPrefix = value();
        break;
      case '--publishable-key':
        options.publishableKey = value();
        break;
      case '--require-github-token':
        options.requireGithubToken = true;
        break;
      case '--access-token-ttl':
        options.accessTokenTtlSeconds = integer(flag, value());
        if (options.accessTokenTtlSeconds < 1) throw new Error('--access-token-ttl must be at least 1.');
        break;
      default:
        throw new Error(`Unknown option: ${arg}`);
    }
  }
  return options;
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2), process.env);
  } catch (error) {
    process.stderr.write(`dev-service: ${error.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (options.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (options.seedFile !== undefined) {
    try {
      options.seed = JSON.parse(readFileSync(options.seedFile, 'utf8'));
    } catch (error) {
      process.stderr.write(`dev-service: could not read the seed file ${options.seedFile}: ${error.message}\n`);
      process.exit(2);
    }
  }
  let service;
  try {
    service = await startDevService(options);
  } catch (error) {
    process.stderr.write(`dev-service: ${error.message}\n`);
    process.exit(1);
  }
  // Handlers first: whoever reads the ready line may signal at once.
  const stop = () => service.close().then(() => process.exit(0));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  const { url, port, apiUrl, hookApiUrl, authUrl, controlUrl } = service;
  process.stdout.write(`${JSON.stringify({ url, port, apiUrl, hookApiUrl, authUrl, controlUrl })}\n`);
}

function isEntryPoint() {
  if (!process.argv[1]) return false;
  const self = fileURLToPath(import.meta.url);
  try {
    return realpathSync(process.argv[1]) === realpathSync(self);
  } catch {
    return process.argv[1] === self;
  }
}

if (isEntryPoint()) main();
