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
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { readFileSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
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
//   authTlsPort           also serve the sign-in service (/auth/v1) over TLS on this
//                         port (0 picks one), with a self-signed certificate for
//                         127.0.0.1 made at start (needs the openssl command)
export async function startDevService(options = {}) {
  const port = options.port ?? 0;
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`Invalid port: ${options.port}`);
  const tlsPort = options.authTlsPort;
  if (tlsPort !== undefined && (!Number.isInteger(tlsPort) || tlsPort < 0 || tlsPort > 65535)) {
    throw new Error(`Invalid TLS port: ${tlsPort}`);
  }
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
  // Set once the listener is up: closes and reopens it for refuse faults.
  let gate = null;
  const faults = new Faults({
    refuse: () => gate.refuse(),
    reopen: () => gate.reopen(),
  });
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

  const serve = (req, res) => {
    handleRequest(service, req, res).catch((error) => {
      // handleRequest answers its own failures; this only guards against a broken socket.
      if (!res.headersSent) res.destroy(error);
    });
  };
  // While the plain listener is refused, a request on a connection that was already
  // open is cut off; one in progress keeps its answer, then its connection closes.
  const inProgress = new Set();
  const server = createServer((req, res) => {
    if (gate?.refusing) {
      req.socket.destroy();
      return;
    }
    inProgress.add(res);
    res.on('close', () => inProgress.delete(res));
    serve(req, res);
  });
  await listen(server, port);
  const actualPort = server.address().port;
  const url = `http://${HOST}:${actualPort}`;
  gate = listenerGate(server, actualPort, inProgress);
  signIn.issuer = `${url}/auth/v1`;

  // The TLS listener serves the sign-in service only.
  let tlsServer = null;
  let authTlsUrl = null;
  let certificate = null;
  if (tlsPort !== undefined) {
    const credentials = await selfSignedCertificate();
    certificate = credentials.cert;
    tlsServer = createTlsServer(credentials, (req, res) => {
      const { pathname } = new URL(req.url, 'https://127.0.0.1');
      if (pathname === '/auth/v1' || pathname.startsWith('/auth/v1/')) {
        serve(req, res);
        return;
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { code: 'not_found', message: 'Only the sign-in service is served over TLS.' } }));
    });
    try {
      await listen(tlsServer, tlsPort);
    } catch (error) {
      server.close();
      server.closeAllConnections();
      throw error;
    }
    authTlsUrl = `https://${HOST}:${tlsServer.address().port}/auth/v1`;
    signIn.issuer = authTlsUrl;
  }

  let closing = null;
  return {
    url,
    port: actualPort,
    apiUrl: url,
    hookApiUrl: `${url}/v1`,
    authUrl: `${url}/auth/v1`,
    controlUrl: `${url}/__control`,
    authTlsPort: tlsServer ? tlsServer.address().port : null,
    authTlsUrl,
    certificate, // PEM of the TLS listener's certificate, or null
    state,
    signIn,
    log,
    faults,
    reset: (seed) => service.reset(seed),
    close() {
      closing ??= new Promise((resolve) => {
        gate.shut();
        faults.dropAll({ reopen: false });
        log.cancelWaiters(new Error('The service closed.'));
        const servers = tlsServer ? [server, tlsServer] : [server];
        let open = servers.length;
        for (const each of servers) {
          each.close(() => (open -= 1) === 0 && resolve());
          each.closeAllConnections();
        }
      });
      return closing;
    },
  };
}

// Closes the plain listener for a refuse fault and reopens it on the same port. While
// closed, new connections are refused and idle open ones are closed; the answers in
// progress (`inProgress`) go out with "Connection: close".
function listenerGate(server, port, inProgress) {
  let refusing = false;
  let shut = false;
  let retry = null;
  const reopen = () => {
    if (!refusing || shut || server.listening) return;
    server.listen(port, HOST);
  };
  // The port could be taken meanwhile; try again until it is free or the service closes.
  server.on('error', (error) => {
    if (!refusing || shut) return;
    process.stderr.write(`dev-service: could not reopen port ${port}: ${error.message}; trying again\n`);
    retry = setTimeout(reopen, 200);
  });
  server.on('listening', () => {
    refusing = false;
  });
  return {
    get refusing() {
      return refusing;
    },
    refuse() {
      if (refusing || shut) return;
      refusing = true;
      server.close(); // ends the idle connections too
      for (const res of inProgress) {
        if (!res.headersSent) res.shouldKeepAlive = false;
        else res.on('finish', () => res.socket?.end());
      }
    },
    reopen,
    // The service is closing: nothing reopens any more.
    shut() {
      shut = true;
      clearTimeout(retry);
    },
  };
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

// A fresh key and self-signed certificate for 127.0.0.1, made with the openssl
// command in a private temporary folder that is removed at once.
async function selfSignedCertificate() {
  const folder = await mkdtemp(join(tmpdir(), 'dev-service-tls-'));
  try {
    const keyFile = join(folder, 'key.pem');
    const certFile = join(folder, 'cert.pem');
    await promisify(execFile)('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', keyFile, '-out', certFile, '-days', '7', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1',
    ]).catch((error) => {
      throw new Error(`Could not make a TLS certificate with openssl: ${error.stderr?.trim() || error.message}`);
    });
    return { key: await readFile(keyFile, 'utf8'), cert: await readFile(certFile, 'utf8') };
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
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
  --auth-tls-port N        also serve the sign-in service over TLS on this port
                           (self-signed certificate for 127.0.0.1; 0 picks one)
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
      case '--auth-tls-port':
        options.authTlsPort = integer(flag, value());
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
  const { url, port, apiUrl, hookApiUrl, authUrl, controlUrl, authTlsUrl } = service;
  const ready = { url, port, apiUrl, hookApiUrl, authUrl, controlUrl };
  if (authTlsUrl) ready.authTlsUrl = authTlsUrl;
  process.stdout.write(`${JSON.stringify(ready)}\n`);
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
