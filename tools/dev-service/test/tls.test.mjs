// The optional TLS listener of the sign-in service: a certificate for 127.0.0.1 made
// at start, the sign-in paths only, and the port in the command's ready line.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { request } from 'node:https';
import { createInterface } from 'node:readline';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArguments } from '../server.mjs';
import { pkcePair, startService } from './helpers.mjs';

const serverPath = resolve(dirname(fileURLToPath(import.meta.url)), '../server.mjs');

// One HTTPS GET trusting exactly the service's certificate.
function get(url, ca) {
  return new Promise((resolveAnswer, reject) => {
    const req = request(url, { ca }, (res) => {
      let body = '';
      res.setEncoding('utf8').on('data', (chunk) => (body += chunk));
      res.on('end', () => resolveAnswer({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('sign-in over TLS', () => {
  it('serves /auth/v1 with a certificate for 127.0.0.1 and nothing else', async (t) => {
    const service = await startService({ authTlsPort: 0 });
    t.after(() => service.close());
    assert.match(service.authTlsUrl, /^https:\/\/127\.0\.0\.1:\d+\/auth\/v1$/);
    assert.equal(service.authTlsUrl, `https://127.0.0.1:${service.authTlsPort}/auth/v1`);
    const cert = new X509Certificate(service.certificate);
    assert.ok(cert.checkIP('127.0.0.1'));

    const { challenge } = pkcePair();
    const query = new URLSearchParams({
      provider: 'github',
      redirect_to: 'zunvelto://auth/callback',
      code_challenge: challenge,
      code_challenge_method: 's256',
    });
    const answer = await get(`${service.authTlsUrl}/authorize?${query}`, service.certificate);
    assert.equal(answer.status, 302);
    assert.match(answer.headers.location, /^zunvelto:\/\/auth\/callback\?code=[^&]+$/);

    // The service API and the control interface stay on plain HTTP.
    const origin = `https://127.0.0.1:${service.authTlsPort}`;
    for (const path of ['/v1/keys', '/__control/health']) {
      assert.equal((await get(`${origin}${path}`, service.certificate)).status, 404, path);
    }
    // A client that checks certificates against the system's authorities refuses it.
    await assert.rejects(get(`${service.authTlsUrl}/user`), /self[- ]signed|certificate/i);
  });

  it('is off unless asked for, and its port is checked', async (t) => {
    const service = await startService();
    t.after(() => service.close());
    assert.equal(service.authTlsUrl, null);
    assert.equal(service.certificate, null);
    assert.deepEqual(parseArguments(['--auth-tls-port', '18788']).authTlsPort, 18788);
    assert.throws(() => parseArguments(['--auth-tls-port', 'x']), /--auth-tls-port needs a whole number/);
    await assert.rejects(startService({ authTlsPort: 70000 }), /Invalid TLS port: 70000/);
  });

  it('the command prints the TLS URL in its ready line', async () => {
    const child = spawn(process.execPath, [serverPath, '--port', '0', '--auth-tls-port', '0'], {
      env: { ...process.env, ZUN_DEV_SERVICE_PORT: '' },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const line = await new Promise((resolveLine) => createInterface({ input: child.stdout }).once('line', resolveLine));
    const exited = new Promise((resolveExit) => child.on('exit', (code) => resolveExit(code)));
    child.kill('SIGTERM');
    const ready = JSON.parse(line);
    assert.match(ready.authTlsUrl, /^https:\/\/127\.0\.0\.1:\d+\/auth\/v1$/);
    assert.equal(await exited, 0);
  });
});
