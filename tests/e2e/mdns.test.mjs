// mDNS through Avahi on a small LAN: this test's own network namespace is the computer, a namespace
// it makes is the phone, joined by a veth pair. Each side has a private system bus and its own
// avahi-daemon, started in a mount namespace of its own (the daemon keeps its pid file in /run).
// The phone's DNS-SD browser finds the program's service; the daemon leaving and coming back,
// and a run without any daemon, are followed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile as execFileCb, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor, sleep } from './lib/app.mjs';
import { openUi, upload } from './lib/ui.mjs';

const execFile = promisify(execFileCb);

const PHONE = `qv-mdns-phone-${process.pid}`;
const PC_HOST = `qv-pc-${process.pid}`;  // the computer's .local name, set in its daemon's config
const PHONE_HOST = `qv-phone-${process.pid}`;
const PC_IP = '192.168.78.1';
const PHONE_IP = '192.168.78.2';
const NAME = hostname().trim() || 'Quorvane电脑';  // the program publishes under the device name
const ABSENT = 'mDNS 不可用: Avahi 服务未运行';

// In the host's own network namespace this test would change the host's links: it needs one with
// nothing but loopback, as netns-run makes.
const isolated = execFileSync('ip', ['-o', 'link', 'show']).toString().trim().split('\n').length === 1;

const work = mkdtempSync(join(tmpdir(), 'qv-mdns-'));
const started = new Set();
let app;
let pcAvahi;
let buses;

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });

// A process of the test's own, killed at the end whatever happens; its output collected.
function launch(cmd, args, env = {}) {
  const proc = spawn(cmd, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  for (const s of [proc.stdout, proc.stderr]) {
    s.setEncoding('utf8');
    s.on('data', (d) => { output += d; });
  }
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const p = { proc, exited, output: () => output };
  p.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    await exited;
    started.delete(p);
  };
  started.add(p);
  return p;
}

// A system bus of its own, at a socket path in the work folder, open to everyone on it.
async function startBus(side) {
  const socket = join(work, `${side}.bus`);
  const config = join(work, `${side}-bus.conf`);
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
`);
  const bus = launch('dbus-daemon', [`--config-file=${config}`, '--nofork']);
  await waitFor(() => {
    if (bus.proc.exitCode !== null) throw new Error(`dbus-daemon exited: ${bus.output()}`);
    return existsSync(socket);
  }, 10000, `the ${side} bus`);
  return `unix:path=${socket}`;
}

// An avahi-daemon on `bus` for `iface` only, in a mount namespace of its own with an empty /run;
// `inNetns` runs it in that network namespace (else in this test's). Resolves once it runs.
async function startAvahi(side, { host, iface, bus, inNetns }) {
  const config = join(work, `${side}-avahi.conf`);
  writeFileSync(config, `[server]
host-name=${host}
allow-interfaces=${iface}
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
`);
  const daemon = ['unshare', '-m', '--propagation', 'private', 'bash', '-c',
    'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec "$@"', 'avahi',
    'avahi-daemon', '--no-drop-root', '--no-chroot', '--no-rlimits', '-f', config];
  const argv = inNetns ? ['ip', 'netns', 'exec', inNetns, ...daemon] : daemon;
  const avahi = launch(argv[0], argv.slice(1), { DBUS_SYSTEM_BUS_ADDRESS: bus });
  await waitFor(() => {
    if (avahi.proc.exitCode !== null) throw new Error(`avahi-daemon exited: ${avahi.output()}`);
    return /Server startup complete/.test(avahi.output());
  }, 15000, `the ${side} avahi-daemon`).catch((e) => { throw new Error(`${e.message}: ${avahi.output()}`); });
  return avahi;
}

const onPhone = (cmd, ...args) => execFile('ip', ['netns', 'exec', PHONE, cmd, ...args],
  { env: { PATH: process.env.PATH, DBUS_SYSTEM_BUS_ADDRESS: buses.phone }, timeout: 20000 });

// avahi-browse's parsable escapes: "\." and "\\", other bytes as "\DDD".
const unescape = (s) => Buffer.from(s.replace(/\\(\d{3})/g, (_, d) => String.fromCharCode(Number(d)))
  .replace(/\\(.)/g, '$1'), 'latin1').toString('utf8');

// The resolved _http._tcp services the phone sees: {name, host, address, port, txt}.
async function phoneBrowse() {
  const { stdout } = await onPhone('avahi-browse', '-rpt', '_http._tcp');
  return stdout.split('\n').filter((l) => l.startsWith('=;')).map((l) => {
    const f = l.split(';');
    return { name: unescape(f[3]), host: f[6], address: f[7], port: Number(f[8]), txt: f[9] };
  });
}

const mdnsLines = (log) => log.split('\n').filter((l) => l.includes('mDNS'));
const published = (name, url) => `mDNS 服务已发布: ${name} (_http._tcp)，地址: ${url}`;

before(async () => {
  if (!isolated) return;
  ip('netns', 'add', PHONE);
  ip('link', 'add', 'veth-pc', 'type', 'veth', 'peer', 'name', 'veth-phone', 'netns', PHONE);
  ip('addr', 'add', `${PC_IP}/24`, 'dev', 'veth-pc');
  ip('-n', PHONE, 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'veth-phone');
  ip('link', 'set', 'veth-pc', 'up');
  ip('-n', PHONE, 'link', 'set', 'lo', 'up');
  ip('-n', PHONE, 'link', 'set', 'veth-phone', 'up');
  // Multicast leaves by a route like any other datagram.
  ip('route', 'add', '224.0.0.0/4', 'dev', 'veth-pc');
  ip('-n', PHONE, 'route', 'add', '224.0.0.0/4', 'dev', 'veth-phone');

  buses = { pc: await startBus('pc'), phone: await startBus('phone') };
  pcAvahi = await startAvahi('pc', { host: PC_HOST, iface: 'veth-pc', bus: buses.pc });
  await startAvahi('phone', { host: PHONE_HOST, iface: 'veth-phone', bus: buses.phone, inNetns: PHONE });

  // The phone already holds the device name, so the program has to take Avahi's next one.
  const taken = launch('ip', ['netns', 'exec', PHONE, 'avahi-publish', '-s', NAME, '_http._tcp', '9'],
    { DBUS_SYSTEM_BUS_ADDRESS: buses.phone });
  await waitFor(() => /Established under name/.test(taken.output()), 15000, 'the phone\'s own service');

  app = await startApp({ args: ['--headless'], env: { DBUS_SYSTEM_BUS_ADDRESS: buses.pc } });
});

after(async () => {
  try {
    await app?.stop();
    app?.cleanup();
  } finally {
    for (const p of [...started]) await p.stop();
    try { ip('netns', 'del', PHONE); } catch {}  // takes the veth pair with it
    rmSync(work, { recursive: true, force: true });
  }
});

const skip = isolated ? false : 'needs a network namespace of its own (tests/e2e/netns-run)';

test('the phone\'s DNS-SD browser finds the service under the next free name, with its port and path=/', { skip }, async () => {
  const url = `http://${PC_HOST}.local:${app.port}`;
  await waitFor(() => app.log().includes(published(`${NAME} #2`, url)), 20000, 'the published line');
  assert.ok(app.log().includes(`mDNS 名称已被占用，改用: ${NAME} #2\n`), app.log());
  const ours = await waitFor(async () => (await phoneBrowse()).find((s) => s.name === `${NAME} #2`), 20000, 'the service on the phone');
  assert.deepEqual(ours, { name: `${NAME} #2`, host: `${PC_HOST}.local`, address: PC_IP, port: app.port, txt: '"path=/"' });
});

test('the phone resolves the computer\'s .local name', { skip }, async () => {
  const { stdout } = await onPhone('avahi-resolve', '-4', '-n', `${PC_HOST}.local`);
  assert.equal(stdout, `${PC_HOST}.local\t${PC_IP}\n`);
});

test('the headless lines and the desktop page name the .local address; /api/info keeps the IP', { skip }, async () => {
  const url = `http://${PC_HOST}.local:${app.port}`;
  const lines = app.stdout.split('\n');
  // The interface stands beside the address.
  assert.equal(lines[0], `手机地址: http://${PC_IP}:${app.port} (veth-pc)`);
  assert.equal(lines[1], `mDNS地址: ${url}`);
  assert.equal(lines.filter((l) => l.includes('.local')).length, 1);

  const ui = await openUi(app);
  assert.equal((await ui.call('GetServerInfo')).ok.mdns, url);
  const info = await (await fetch(`http://${PC_IP}:${app.port}/api/info`)).json();
  assert.equal(info.url, `http://${PC_IP}:${app.port}`);
  assert.doesNotMatch(JSON.stringify(info), /\.local/);
});

test('the daemon leaving: one line and the address withdrawn; coming back: published again', { skip }, async () => {
  const url = `http://${PC_HOST}.local:${app.port}`;
  const ui = await openUi(app);
  const events = ui.events();
  await events.connected;
  try {
    const logBefore = app.log().length;
    await pcAvahi.stop();
    await events.next('mdnsChanged', { match: (v) => v[0] === '' });
    await waitFor(() => app.log().slice(logBefore).includes(ABSENT), 10000, 'the absence line');
    assert.equal((await ui.call('GetServerInfo')).ok.mdns, undefined);

    pcAvahi = await startAvahi('pc', { host: PC_HOST, iface: 'veth-pc', bus: buses.pc });
    await events.next('mdnsChanged', { match: (v) => v[0] === url, ms: 20000 });
    await waitFor(() => app.log().slice(logBefore).includes(published(`${NAME} #2`, url)), 20000, 'published again');
    assert.deepEqual(mdnsLines(app.log().slice(logBefore)).map((l) => l.replace(/^\S+ \S+ /, '')),
      [ABSENT, published(`${NAME} #2`, url)]);
    assert.equal((await ui.call('GetServerInfo')).ok.mdns, url);
    await waitFor(async () => (await phoneBrowse()).some((s) => s.name === `${NAME} #2` && s.port === app.port),
      20000, 'the service on the phone again');
  } finally {
    events.close();
  }
});

test('without a daemon: one log line, no .local address, and uploads work', { skip }, async () => {
  const cases = [
    { what: 'a system bus without Avahi', env: { DBUS_SYSTEM_BUS_ADDRESS: await startBus('empty') } },
    { what: 'no system bus at all', env: {} },
  ];
  await Promise.all(cases.map(async (c) => {
    const other = await startApp({ args: ['--headless'], env: c.env });
    try {
      assert.equal((await upload(other, 'p.txt', 'hello')).status, 200, c.what);
      // Past the first retry on a missing bus, which must not log again.
      await sleep(6000);
      assert.deepEqual(mdnsLines(other.log()).map((l) => l.replace(/^\S+ \S+ /, '')), [ABSENT], c.what);
      assert.doesNotMatch(other.stdout, /mDNS/, c.what);
      assert.equal(other.stderr, '', c.what);
    } finally {
      await other.stop();
      other.cleanup();
    }
  }));
});
