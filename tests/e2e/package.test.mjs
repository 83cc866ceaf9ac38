// The program as a desktop installs it: `cmake --install` into a scratch folder, and the Debian
// package that CPack makes from the same release build, each checked by the tools a distribution
// uses, and the packaged program run from the unpacked package (nothing is installed system-wide).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, readFileSync, readdirSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, hasWindowModule, makeHome, startApp } from './lib/app.mjs';

const BUILD = process.env.QV_BUILD_DIR;
const APP_ID = 'io.github.quorvane.Quorvane';
const ICON_SIZES = [16, 32, 48, 64, 128, 256, 512];

const work = mkdtempSync(join(tmpdir(), 'qv-package-'));
after(() => rmSync(work, { recursive: true, force: true }));

function run(cmd, args, env = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 180000, env: { ...process.env, ...env } });
  if (r.error) throw r.error;
  return r;
}
function ok(cmd, args, env) {
  const r = run(cmd, args, env);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

const version = /^quorvane (\S+)\n$/.exec(ok(BIN, ['--version']))[1];

function pngSize(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(12, 16).toString('latin1'), 'IHDR', path);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

test('cmake --install: every file where a desktop looks for it, each valid and naming the same app id', () => {
  const dest = join(work, 'dest');
  const prefix = '/opt/quorvane';
  ok('cmake', ['--install', BUILD, '--prefix', prefix], { DESTDIR: dest });
  const root = join(dest, prefix);
  const share = join(root, 'share');

  const desktop = join(share, 'applications', `${APP_ID}.desktop`);
  const metainfo = join(share, 'metainfo', `${APP_ID}.metainfo.xml`);
  for (const f of [join(root, 'bin', 'quorvane'), join(root, 'lib', 'quorvane', 'quorvane-thumbs.so'),
    join(root, 'lib', 'quorvane', 'quorvane-video.so'), join(root, 'lib', 'quorvane', 'quorvane-decode'), desktop, metainfo, join(share, 'man', 'man1', 'quorvane.1.gz'),
    join(share, 'icons', 'hicolor', 'scalable', 'apps', `${APP_ID}.svg`)]) {
    assert.ok(existsSync(f), `installed: ${f}`);
  }
  for (const n of ICON_SIZES) {
    assert.deepEqual(pngSize(join(share, 'icons', 'hicolor', `${n}x${n}`, 'apps', `${APP_ID}.png`)), [n, n]);
  }

  // No warnings either: desktop-file-validate prints them but still exits 0.
  assert.equal(ok('desktop-file-validate', [desktop]), '');
  ok('appstreamcli', ['validate', '--no-net', metainfo]);

  const entry = readFileSync(desktop, 'utf8');
  for (const line of ['Exec=quorvane', `Icon=${APP_ID}`, 'Categories=Network;FileTransfer;', 'Name=Quorvane']) {
    assert.match(entry, new RegExp(`^${line}$`, 'm'));
  }
  assert.match(entry, /^Name\[zh_CN\]=\S/m);
  const meta = readFileSync(metainfo, 'utf8');
  assert.match(meta, new RegExp(`<id>${APP_ID}</id>`));
  assert.match(meta, new RegExp(`<launchable type="desktop-id">${APP_ID}.desktop</launchable>`));
  assert.match(meta, new RegExp(`<release version="${version}" date="\\d{4}-\\d{2}-\\d{2}">`), 'a release entry for this version');

  // The unit names the program where this install put it, whatever prefix was configured.
  const unit = readFileSync(join(root, 'lib', 'systemd', 'user', 'quorvane.service'), 'utf8');
  assert.match(unit, new RegExp(`^ExecStart=${prefix}/bin/quorvane --headless$`, 'm'));
  if (hasWindowModule()) assert.ok(existsSync(join(root, 'lib', 'quorvane', 'quorvane-window.so')), 'the window module');

  // ufw looks only in /etc; under a prefix other than /usr the firewalld service goes to /etc too.
  checkFirewallFiles(join(dest, 'etc', 'ufw', 'applications.d'), join(dest, 'etc', 'firewalld', 'services'));
});

// The firewall tools' own readers (unpacked into build/tools by scripts/install-deps --test): ufw's
// profile parser and firewalld's service reader, each giving the program's ports back.
const TOOLS = join(process.env.QV_SOURCE_DIR ?? '.', 'build', 'tools');
function checkFirewallFiles(ufwDir, firewalldDir) {
  const ufw = ok('python3', ['-c', `
import gettext, json, sys
gettext.install('ufw')
import ufw.applications as apps
profiles = apps.get_profiles(sys.argv[1])
apps.verify_profile('Quorvane', profiles['Quorvane'])
print(json.dumps(apps.get_ports(profiles['Quorvane'])))
`, ufwDir], { PYTHONPATH: join(TOOLS, 'ufw', 'usr', 'lib', 'python3', 'dist-packages') });
  assert.deepEqual(JSON.parse(ufw), ['5000:5099/tcp', '5001/udp', '53317']);
  const firewalld = ok('python3', ['-c', `
import json, sys
from firewall.core.io.service import service_reader
s = service_reader('quorvane.xml', sys.argv[1])
print(json.dumps({'short': s.short, 'ports': s.ports}))
`, firewalldDir], { PYTHONPATH: join(TOOLS, 'python3-firewall', 'usr', 'lib', 'python3', 'dist-packages') });
  assert.deepEqual(JSON.parse(firewalld), {
    short: 'Quorvane', ports: [['5000-5099', 'tcp'], ['5001', 'udp'], ['53317', 'tcp'], ['53317', 'udp']],
  });
}

test('the Debian package: computed dependencies, lint-clean, and its program runs from the unpacked files', async () => {
  const out = join(work, 'deb');
  ok('cpack', ['--config', join(BUILD, 'CPackConfig.cmake'), '-B', out]);
  const debs = readdirSync(out).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package: ${debs}`);
  const deb = join(out, debs[0]);

  const field = (name) => ok('dpkg-deb', ['-f', deb, name]).trim();
  assert.equal(field('Package'), 'quorvane');
  assert.equal(field('Version'), version);
  // dpkg-shlibdeps ran: the libraries the program links appear with their versions.
  assert.match(field('Depends'), /(^|, )libc6 \(>= [^)]+\)/);
  assert.match(field('Depends'), /(^|, )libqrencode4 /);
  assert.match(field('Depends'), /(^|, )libavahi-client3 /);
  // The thumbnail module's decoders, found by dpkg-shlibdeps in the module beside the program.
  assert.match(field('Depends'), /(^|, )libvips42 /);
  assert.match(field('Depends'), /(^|, )libavformat59 /);

  // No errors and no warnings (informational tags are not shown by default).
  const lint = run('lintian', ['--allow-root', deb]);
  const tags = `${lint.stdout}${lint.stderr}`.split('\n').filter((l) => /^[EW]: /.test(l));
  assert.deepEqual(tags, []);
  assert.equal(lint.status, 0, lint.stdout + lint.stderr);

  const root = join(work, 'unpacked');
  ok('dpkg-deb', ['-x', deb, root]);
  for (const m of ['quorvane-thumbs.so', 'quorvane-video.so', 'quorvane-decode']) {
    assert.ok(existsSync(join(root, 'usr', 'lib', 'quorvane', m)), `the thumbnail module or its helper ${m}`);
  }
  const packaged = join(root, 'usr', 'bin', 'quorvane');
  assert.equal(ok(packaged, ['--version']), `quorvane ${version}\n`);
  // Its catalogues are inside it: English needs no file beside the program.
  assert.match(ok(packaged, ['--help'], { LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '', LANG: 'C' }), /^用法: quorvane \[选项\]\.\.\.\n/);
  assert.match(ok(packaged, ['--help'], { LANGUAGE: '', LC_ALL: '', LANG: 'en_US.UTF-8' }), /^Usage: quorvane \[OPTION\]\.\.\.\n/);
  const unit = readFileSync(join(root, 'usr', 'lib', 'systemd', 'user', 'quorvane.service'), 'utf8');
  assert.match(unit, /^ExecStart=\/usr\/bin\/quorvane --headless$/m);
  checkFirewallFiles(join(root, 'etc', 'ufw', 'applications.d'), join(root, 'usr', 'lib', 'firewalld', 'services'));
  // The profile is the administrator's to change: dpkg keeps their edits on an upgrade.
  const control = join(work, 'control');
  ok('dpkg-deb', ['-e', deb, control]);
  assert.match(readFileSync(join(control, 'conffiles'), 'utf8'), /^\/etc\/ufw\/applications\.d\/quorvane$/m);

  if (!hasWindowModule()) return;
  // The window module's libraries are the package's dependencies too, and the packaged program finds
  // the module in its own tree: given a display (one that cannot be opened, so no window shows), it
  // loads the module, which stays mapped, and says nothing of a missing window.
  assert.match(field('Depends'), /(^|, )libwebkitgtk-6\.0-4 /);
  const module = join(root, 'usr', 'lib', 'quorvane', 'quorvane-window.so');
  assert.ok(existsSync(module), module);
  const home = makeHome('qv-package-run-');
  mkdirSync(join(home, 'bin'));
  writeFileSync(join(home, 'bin', 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const app = await startApp({ home, bin: packaged, env: { DISPLAY: ':9999', PATH: `${join(home, 'bin')}:${process.env.PATH}` } });
  try {
    const maps = readFileSync(`/proc/${app.proc.pid}/maps`, 'utf8');
    assert.ok(maps.includes(module), 'the module is mapped from the package');
    assert.doesNotMatch(app.stderr, /no window/);
  } finally {
    await app.stop();
    app.cleanup();
  }
});
