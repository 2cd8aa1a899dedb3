// The Debian package (scripts/package): its control fields and file list, the desktop
// entry, the icons and the AppStream metainfo, and the installed programs run from a
// root unpacked with dpkg -x, the app under the suite's Xvfb display.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

const run = promisify(execFile);
const repoRoot = path.resolve(import.meta.dirname, '..', '..');
const buildDir = path.resolve(process.env.ZUN_BUILD_DIR ?? path.join(repoRoot, 'build'));
const APP_ID = 'velto.zun.desktop';
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512];

// Exactly what the package installs (directories aside).
const EXPECTED_FILES = [
  '/usr/bin/zun-velto',
  '/usr/bin/zun-velto-cli',
  `/usr/share/applications/${APP_ID}.desktop`,
  `/usr/share/metainfo/${APP_ID}.metainfo.xml`,
  ...ICON_SIZES.map((n) => `/usr/share/icons/hicolor/${n}x${n}/apps/${APP_ID}.png`),
].sort();

async function projectVersion() {
  const text = await fs.readFile(path.join(repoRoot, 'CMakeLists.txt'), 'utf8');
  return /project\(zun_velto VERSION (\S+)/.exec(text)[1];
}

async function findPackage() {
  const folder = path.join(buildDir, 'package');
  const names = (await fs.readdir(folder).catch(() => [])).filter((name) => /^zun-velto_.*\.deb$/.test(name));
  if (names.length !== 1) throw new Error(`expected one zun-velto_*.deb in ${folder} (run scripts/package): ${names}`);
  return path.join(folder, names[0]);
}

// Key=value lines of the [Desktop Entry] group.
function desktopEntry(text) {
  const entries = new Map();
  let group = null;
  for (const line of text.split('\n')) {
    const header = /^\[(.+)\]$/.exec(line);
    if (header) group = header[1];
    else if (group === 'Desktop Entry' && line.includes('=')) entries.set(line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1));
  }
  return entries;
}

describe('the Debian package', { timeout: 180_000 }, () => {
  let deb;
  let root;
  let fields;

  before(async () => {
    deb = await findPackage();
    root = await fs.mkdtemp(path.join(os.tmpdir(), 'zun-package-test-'));
    await run('dpkg', ['-x', deb, root]);
    fields = {};
    for (const name of ['Package', 'Version', 'Architecture', 'Depends', 'Recommends', 'Description', 'Maintainer']) {
      fields[name] = (await run('dpkg-deb', ['-f', deb, name])).stdout.trim();
    }
  });

  after(async () => {
    if (root) await fs.rm(root, { recursive: true, force: true });
  });

  test('control fields: name, version, architecture and computed library dependencies', async () => {
    const arch = (await run('dpkg', ['--print-architecture'])).stdout.trim();
    const version = await projectVersion();
    assert.equal(fields.Package, 'zun-velto');
    assert.equal(fields.Version, version);
    assert.equal(fields.Architecture, arch);
    assert.equal(path.basename(deb), `zun-velto_${version}_${arch}.deb`);
    assert.match(fields.Description, /^zun\.velto local ZUN queue runner\n /);
    assert.ok(fields.Maintainer.length > 0);

    // dpkg-shlibdeps names the linked libraries with versions (Debian's web engine
    // brings its helper process along); git is run, not linked.
    const depends = fields.Depends.split(',').map((d) => d.trim());
    const names = depends.map((d) => d.split(/[\s(]/)[0]);
    for (const library of ['libc6', 'libstdc++6', 'libcurl4', 'libqt6core6', 'libqt6widgets6', 'libqt6webenginecore6',
      'libqt6webenginewidgets6', 'libqt6webchannel6']) {
      const entry = depends.find((d) => d.split(/[\s(]/)[0] === library);
      assert.ok(entry, `Depends names ${library}: ${fields.Depends}`);
      assert.match(entry, /\(>= [^)]+\)/, `${library} carries a version`);
    }
    for (const name of ['libqt6webenginecore6-bin', 'git']) assert.ok(names.includes(name), name);
  });

  test('file list: the programs, desktop entry, metainfo and icons, nothing else', async () => {
    const { stdout } = await run('dpkg-deb', ['-c', deb]);
    const files = stdout
      .split('\n')
      .filter((line) => line.startsWith('-'))
      .map((line) => line.split(/\s+/).slice(5).join(' ').replace(/^\./, ''))
      .sort();
    for (const file of files) {
      assert.doesNotMatch(file, /standin|demo|test|bench/i, `${file} is not for users`);
    }
    assert.deepEqual(files, EXPECTED_FILES);
    for (const program of ['zun-velto', 'zun-velto-cli']) {
      const mode = (await fs.stat(path.join(root, 'usr', 'bin', program))).mode;
      assert.equal(mode & 0o755, 0o755, program);
    }
  });

  test('the desktop entry is valid and registers the zunvelto:// handler for the installed app', async () => {
    const file = path.join(root, 'usr', 'share', 'applications', `${APP_ID}.desktop`);
    await run('desktop-file-validate', [file]);
    const entry = desktopEntry(await fs.readFile(file, 'utf8'));
    assert.equal(entry.get('Exec'), 'zun-velto %u');
    assert.equal(entry.get('MimeType'), 'x-scheme-handler/zunvelto;');
    assert.equal(entry.get('Icon'), APP_ID);
    assert.equal(entry.get('Name'), 'zun.velto');

    // What the desktop-file trigger does on installation; then the scheme resolves to
    // the entry with no per-user registration.
    const home = path.join(root, 'home');
    await fs.mkdir(home);
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CONFIG_DIRS: path.join(root, 'etc', 'xdg'),
      XDG_DATA_DIRS: path.join(root, 'usr', 'share'),
    };
    await run('update-desktop-database', [path.dirname(file)], { env });
    const { stdout } = await run('xdg-mime', ['query', 'default', 'x-scheme-handler/zunvelto'], { env });
    assert.equal(stdout.trim(), `${APP_ID}.desktop`);
  });

  test('the icons are the hicolor sizes of the logo', async () => {
    for (const size of ICON_SIZES) {
      const file = path.join(root, 'usr', 'share', 'icons', 'hicolor', `${size}x${size}`, 'apps', `${APP_ID}.png`);
      const png = await fs.readFile(file);
      assert.equal(png.toString('ascii', 12, 16), 'IHDR', file);
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], file);
    }
  });

  test('the AppStream metainfo is valid and describes the app with a screenshot', async () => {
    const file = path.join(root, 'usr', 'share', 'metainfo', `${APP_ID}.metainfo.xml`);
    await run('appstreamcli', ['validate', '--no-net', file]);
    const text = await fs.readFile(file, 'utf8');
    assert.match(text, new RegExp(`<id>${APP_ID.replaceAll('.', '\\.')}</id>`));
    assert.match(text, /<summary>zun\.velto local ZUN queue runner<\/summary>/);
    assert.match(text, /<description>\s*<p>\s*zun\.velto works a queue of GitHub issues/);
    assert.match(text, new RegExp(`<launchable type="desktop-id">${APP_ID.replaceAll('.', '\\.')}\\.desktop</launchable>`));
    assert.match(text, /<screenshot type="default">[\s\S]*<image>https:\/\/[^<]+\.png<\/image>/);
  });

  test('the installed command-line companion runs', async () => {
    const { stdout } = await run(path.join(root, 'usr', 'bin', 'zun-velto-cli'), ['--help']);
    assert.match(stdout, /run-session/);
    assert.match(stdout, /invoke/);
  });

  test('the installed app opens its window with the embedded front end, and closing it ends the app', async () => {
    const installed = path.join(root, 'usr', 'bin', 'zun-velto');
    const { stdout } = await run(installed, ['--version'], { env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } });
    assert.equal(stdout.trim(), `zun.velto ${fields.Version}`);

    // The app tests' harness, pointed at the installed executable.
    process.env.ZUN_VELTO_APP = installed;
    const { launchWithPage, makeSandbox, requestWindowClose, until, windowState } = await import('../app/harness.mjs');
    const sandbox = await makeSandbox();
    let launched;
    try {
      launched = await launchWithPage(sandbox);
      const { app, page } = launched;
      assert.equal(await page.evaluate('location.href'), 'zun-velto://app/index.html');
      await until(async () => (await windowState()) === 'shown', app);
      page.close();
      await requestWindowClose();
      assert.deepEqual(await app.exited, { code: 0, signal: null });
    } finally {
      await launched?.app.kill();
      await sandbox.remove();
    }
  });
});
