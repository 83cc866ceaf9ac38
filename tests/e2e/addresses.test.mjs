// Which address phones are told, on computers built the way real ones are: network namespaces for
// the computer and its phones, a real tun device held open for a VPN, a real bridge for containers,
// default routes via each. Every phone must be told an address it can reach.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, makeHome, startApp, waitFor } from './lib/app.mjs';
import { PROBE, DISCOVERY_PORT, expectedReply } from './lib/discovery.mjs';
import { hasProgram } from './lib/x11.mjs';

const execFile = promisify(execFileCb);
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });
const PYTHON = '/usr/bin/python3';

function whyNot() {
  if (!BIN) return 'QV_BIN is not set';
  if (process.env.QV_NO_NETNS === '1') return 'needs network namespaces of its own';
  for (const tool of ['ip', 'curl', 'zbarimg']) if (!hasProgram(tool)) return `${tool} is not installed`;
  if (!existsSync('/dev/net/tun')) return 'no /dev/net/tun for the VPN rows';
  return null;
}
const skip = whyNot() ?? false;

// Names carry the pid, so two runs never meet; every namespace made is removed in after().
let serial = 0;
const made = new Set();
const held = new Set();
function netns(role) {
  const name = `qv-${role}-${process.pid}-${serial++}`;
  ip('netns', 'add', name);
  made.add(name);
  ip('-n', name, 'link', 'set', 'lo', 'up');
  return name;
}
function dropNetns(name) {
  try { ip('netns', 'del', name); } catch {}
  made.delete(name);
}
after(() => {
  for (const p of held) p.kill('SIGKILL');
  for (const name of [...made]) dropNetns(name);
});

// Opens the tun device `dev` in `ns` and keeps it open, so the link has a carrier as a VPN client's
// does. Resolves to the holding process once attached.
const HOLD_TUN = `
import fcntl, os, struct, sys
fd = os.open('/dev/net/tun', os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', sys.argv[1].encode(), 0x0001 | 0x1000))  # TUNSETIFF: IFF_TUN|IFF_NO_PI
print('ready', flush=True)
sys.stdin.read()
`;
async function holdTun(ns, dev) {
  const proc = spawn('ip', ['netns', 'exec', ns, PYTHON, '-c', HOLD_TUN, dev], { stdio: ['pipe', 'pipe', 'pipe'] });
  held.add(proc);
  proc.on('exit', () => held.delete(proc));
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`tun holder exited: ${out}`);
    return out.includes('ready');
  }, 5000, `tun ${dev} held open`);
  return proc;
}

// Builds one computer: `links` in the order the system will list them. A link is
//   { type: 'lan', dev, cidr, phone: 'a.b.c.d', defaultRoute }  a veth to a phone namespace of its own
//   { type: 'tun', dev, cidr, defaultRoute }                      a VPN tunnel
//   { type: 'bridge', dev, cidr }                                 a container bridge
// Gives { pc, phones: [{ ns, pcAddress, address }], stop() }.
async function buildComputer(links) {
  const pc = netns('pc');
  const phones = [];
  const tuns = [];
  for (const link of links) {
    const [address] = link.cidr.split('/');
    if (link.type === 'lan') {
      const phone = netns('phone');
      ip('-n', pc, 'link', 'add', link.dev, 'type', 'veth', 'peer', 'name', 'wlan0', 'netns', phone);
      ip('-n', pc, 'addr', 'add', link.cidr, 'dev', link.dev);
      ip('-n', phone, 'addr', 'add', `${link.phone}/${link.cidr.split('/')[1]}`, 'dev', 'wlan0');
      ip('-n', pc, 'link', 'set', link.dev, 'up');
      ip('-n', phone, 'link', 'set', 'wlan0', 'up');
      // The limited broadcast leaves by the default route.
      ip('-n', phone, 'route', 'add', 'default', 'via', address);
      if (link.defaultRoute) ip('-n', pc, 'route', 'add', 'default', 'via', link.phone);
      phones.push({ ns: phone, pcAddress: address, address: link.phone, dev: link.dev });
    } else if (link.type === 'tun') {
      ip('-n', pc, 'tuntap', 'add', 'mode', 'tun', 'name', link.dev);
      tuns.push(await holdTun(pc, link.dev));
      ip('-n', pc, 'addr', 'add', link.cidr, 'dev', link.dev);
      ip('-n', pc, 'link', 'set', link.dev, 'up');
      if (link.defaultRoute) ip('-n', pc, 'route', 'add', 'default', 'dev', link.dev);
      else ip('-n', pc, 'route', 'add', '10.0.0.0/8', 'dev', link.dev);  // a split tunnel's own networks
    } else if (link.type === 'bridge') {
      ip('-n', pc, 'link', 'add', link.dev, 'type', 'bridge');
      ip('-n', pc, 'addr', 'add', link.cidr, 'dev', link.dev);
      ip('-n', pc, 'link', 'set', link.dev, 'up');
    }
  }
  return {
    pc,
    phones,
    stop() {
      for (const t of tuns) t.kill('SIGKILL');
      for (const p of phones) dropNetns(p.ns);
      dropNetns(pc);
    },
  };
}

// Starts the program in the computer's namespace and waits for discovery to be up.
async function startOn(computer, { args = [], home } = {}) {
  const app = await startApp({ bin: 'ip', args: ['netns', 'exec', computer.pc, BIN, ...args], waitHttp: false, home });
  app.port = await waitFor(() => {
    if (app.proc.exitCode !== null) throw new Error(`quorvane exited early: ${app.stderr}`);
    const m = /HTTP 服务将使用端口: (\d+)/.exec(app.log());
    return m && /UDP发现服务已启动/.test(app.log()) && /HTTP server listening/.test(app.log()) ? Number(m[1]) : 0;
  }, 10000, 'the discovery line');
  return app;
}

const inNs = (ns, cmd, ...args) => execFile('ip', ['netns', 'exec', ns, cmd, ...args], { timeout: 20000, maxBuffer: 8 << 20 });

// One broadcast probe from the phone; every reply within 1.5 s.
const BROADCAST_PROBE = `
const dgram = require('node:dgram');
const s = dgram.createSocket('udp4');
const replies = [];
s.on('message', (m, r) => replies.push({ text: m.toString('utf8'), address: r.address, port: r.port }));
s.bind(0, () => {
  s.setBroadcast(true);
  s.send(Buffer.from(process.argv[1]), ${DISCOVERY_PORT}, process.argv[2], (e) => { if (e) { console.error(String(e)); process.exit(2); } });
  setTimeout(() => { console.log(JSON.stringify(replies)); s.close(); }, 1500);
});`;
async function probeFrom(ns, to = '255.255.255.255') {
  const { stdout } = await inNs(ns, process.execPath, '-e', BROADCAST_PROBE, PROBE, to);
  return JSON.parse(stdout);
}

async function curlFrom(ns, url, out) {
  const args = ['-sSf', '--max-time', '5', url];
  if (out) args.push('-o', out);
  return (await inNs(ns, 'curl', ...args)).stdout;
}

async function waitHealth(ns, host, port) {
  await waitFor(async () => {
    try {
      await curlFrom(ns, `http://${host}:${port}/health`);
      return true;
    } catch {
      return false;
    }
  }, 15000, `the HTTP service at ${host} from ${ns}`);
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What a phone reads from the computer: the probe reply, /api/info, the status page and its QR
// code; each must name the address the phone reaches the computer at.
async function assertPhoneToldItsOwn(app, phone, row) {
  const replies = await probeFrom(phone.ns);
  assert.equal(replies.length, 1, `${row}: ${JSON.stringify(replies)}`);
  assert.equal(replies[0].text, expectedReply(app.port, phone.pcAddress), row);

  const base = `http://${phone.pcAddress}:${app.port}`;
  const info = JSON.parse(await curlFrom(phone.ns, `${base}/api/info`));
  assert.equal(info.ip, phone.pcAddress, row);
  assert.equal(info.url, base, row);

  const page = await curlFrom(phone.ns, `${base}/status`);
  assert.ok(page.includes(`<code>${base}</code>`), `${row}: the status page names ${base}`);
  const png = join(app.home, `qr-${phone.ns}.png`);
  await curlFrom(phone.ns, `${base}/qrcode`, png);
  const { stdout } = await execFile('zbarimg', ['--raw', '--nodbus', '-q', png]);
  assert.equal(stdout, `${base}\n`, row);

  // The phone can really reach what it was told.
  await curlFrom(phone.ns, `${JSON.parse(replies[0].text).url}/health`);
}

// The advertised address as the computer itself shows it: its log, and /api/info over loopback.
async function assertAdvertised(app, computer, want, row) {
  assert.match(app.log(), new RegExp(`本机IP: ${escapeRe(want)}\\n`), row);
  assert.match(app.log(), new RegExp(`IP地址: ${escapeRe(want)}\\n`), row);
  const local = JSON.parse(await curlFrom(computer.pc, `http://127.0.0.1:${app.port}/api/info`));
  assert.equal(local.ip, want, `${row}: over loopback`);
  const loopbackProbe = await probeFrom(computer.pc, '127.0.0.1');
  assert.equal(loopbackProbe.length, 1, row);
  assert.equal(loopbackProbe[0].text, expectedReply(app.port, want), `${row}: a loopback probe`);
}

const ROWS = [
  {
    row: 'home LAN 192.168.x and a container bridge, default route via the LAN',
    links: [
      { type: 'lan', dev: 'eth0', cidr: '192.168.50.10/24', phone: '192.168.50.20', defaultRoute: true },
      { type: 'bridge', dev: 'docker0', cidr: '172.17.0.1/16' },
    ],
  },
  {
    row: 'full VPN (tun 10.8.0.2) listed before the LAN',
    links: [
      { type: 'tun', dev: 'tun0', cidr: '10.8.0.2/24', defaultRoute: true },
      { type: 'lan', dev: 'eth0', cidr: '192.168.50.10/24', phone: '192.168.50.20' },
    ],
  },
  {
    row: 'split VPN (tun 10.8.0.2) listed before the LAN',
    links: [
      { type: 'tun', dev: 'tun0', cidr: '10.8.0.2/24' },
      { type: 'lan', dev: 'eth0', cidr: '192.168.50.10/24', phone: '192.168.50.20', defaultRoute: true },
    ],
  },
  {
    row: 'phone hotspot (172.20.10.x) and a VPN tunnel',
    links: [
      { type: 'tun', dev: 'tun0', cidr: '10.8.0.2/24', defaultRoute: true },
      { type: 'lan', dev: 'wlan0', cidr: '172.20.10.2/28', phone: '172.20.10.1' },
    ],
  },
  {
    row: 'phone hotspot and a container bridge listed first',
    links: [
      { type: 'bridge', dev: 'docker0', cidr: '172.17.0.1/16' },
      { type: 'lan', dev: 'wlan0', cidr: '172.20.10.2/28', phone: '172.20.10.1', defaultRoute: true },
    ],
  },
  {
    row: "a 10. network listed before the default route's 172.16 LAN",
    links: [
      { type: 'lan', dev: 'eth1', cidr: '10.0.5.7/24', phone: '10.0.5.8' },
      { type: 'lan', dev: 'eth0', cidr: '172.16.3.9/24', phone: '172.16.3.1', defaultRoute: true },
    ],
    // The phone on the default route's LAN is the one the table is about.
    phone: 1,
  },
];

for (const { row, links, phone: which = 0 } of ROWS) {
  test(`${row}: the phone is told an address it can reach`, { skip }, async () => {
    const computer = await buildComputer(links);
    let app;
    try {
      app = await startOn(computer);
      const phone = computer.phones[which];
      await waitHealth(phone.ns, phone.pcAddress, app.port);
      await assertAdvertised(app, computer, phone.pcAddress, row);
      await assertPhoneToldItsOwn(app, phone, row);
    } finally {
      await app?.stop();
      app?.cleanup();
      computer.stop();
    }
  });
}

const TWO_NETWORKS = [
  { type: 'lan', dev: 'eth0', cidr: '192.168.50.10/24', phone: '192.168.50.20', defaultRoute: true },
  { type: 'lan', dev: 'eth1', cidr: '10.20.0.1/24', phone: '10.20.0.2' },
];

test('two phones on two networks are each told their own network\'s address', { skip }, async () => {
  const computer = await buildComputer(TWO_NETWORKS);
  let app;
  try {
    app = await startOn(computer);
    for (const phone of computer.phones) await waitHealth(phone.ns, phone.pcAddress, app.port);
    await assertAdvertised(app, computer, '192.168.50.10', 'two networks');
    for (const phone of computer.phones) await assertPhoneToldItsOwn(app, phone, `phone on ${phone.dev}`);
  } finally {
    await app?.stop();
    app?.cleanup();
    computer.stop();
  }
});

function homeWithSettings(settings) {
  const home = makeHome();
  mkdirSync(join(home, '.config', 'Quorvane'), { recursive: true });
  writeFileSync(join(home, '.config', 'Quorvane', 'config.json'), JSON.stringify(settings));
  return home;
}
const settingsOf = (home) => JSON.parse(readFileSync(join(home, '.config', 'Quorvane', 'config.json'), 'utf8'));

test('the choice: `advertise` by interface or address, --address for one run, a miss falls back', { skip }, async () => {
  const computer = await buildComputer(TWO_NETWORKS);
  try {
    const cases = [
      { what: 'advertise=eth1', settings: { advertise: 'eth1' }, args: [], want: '10.20.0.1' },
      { what: 'advertise=10.20.0.1', settings: { advertise: '10.20.0.1' }, args: [], want: '10.20.0.1' },
      { what: '--address eth1 over advertise=eth0', settings: { advertise: 'eth0' }, args: ['--address', 'eth1'], want: '10.20.0.1' },
      { what: '--address=10.20.0.1', settings: {}, args: ['--address=10.20.0.1'], want: '10.20.0.1' },
      { what: 'advertise=wlan9 matches nothing', settings: { advertise: 'wlan9' }, args: [], want: '192.168.50.10', miss: 'wlan9' },
      { what: '--address 10.9.9.9 matches nothing', settings: {}, args: ['--address', '10.9.9.9'], want: '192.168.50.10', miss: '10.9.9.9' },
    ];
    for (const c of cases) {
      const home = homeWithSettings({ uploadDir: '', ...c.settings });
      const before = readFileSync(join(home, '.config', 'Quorvane', 'config.json'), 'utf8');
      const app = await startOn(computer, { args: c.args, home });
      try {
        await waitHealth(computer.pc, '127.0.0.1', app.port);
        await assertAdvertised(app, computer, c.want, c.what);
        const misses = app.log().split('\n').filter((l) => l.includes('找不到指定的网络接口或地址'));
        if (c.miss) {
          assert.equal(misses.length, 1, `${c.what}: one line says so\n${app.log()}`);
          assert.ok(misses[0].endsWith(`找不到指定的网络接口或地址 ${c.miss}，改为自动选择: ${c.want}`), misses[0]);
        } else {
          assert.deepEqual(misses, [], c.what);
        }
        // A phone on the other network is still told its own address.
        await assertPhoneToldItsOwn(app, computer.phones[0], c.what);
      } finally {
        await app.stop();
        // --address is for this run: the settings file is as it was.
        assert.equal(readFileSync(join(home, '.config', 'Quorvane', 'config.json'), 'utf8'), before, c.what);
        app.cleanup();
      }
    }
  } finally {
    computer.stop();
  }
});

test('an address that appears while running is picked up and logged', { skip }, async () => {
  const computer = await buildComputer([]);
  let app;
  try {
    app = await startOn(computer);
    assert.equal(JSON.parse(await curlFrom(computer.pc, `http://127.0.0.1:${app.port}/api/info`)).ip, '');
    // The Wi-Fi connects: a link, its address, then its default route.
    const phone = netns('phone');
    ip('-n', computer.pc, 'link', 'add', 'wlan0', 'type', 'veth', 'peer', 'name', 'wlan0', 'netns', phone);
    ip('-n', phone, 'addr', 'add', '192.168.60.1/24', 'dev', 'wlan0');
    ip('-n', phone, 'link', 'set', 'wlan0', 'up');
    ip('-n', computer.pc, 'link', 'set', 'wlan0', 'up');
    ip('-n', computer.pc, 'addr', 'add', '192.168.60.5/24', 'dev', 'wlan0');
    ip('-n', computer.pc, 'route', 'add', 'default', 'via', '192.168.60.1');
    ip('-n', phone, 'route', 'add', 'default', 'via', '192.168.60.5');
    computer.phones.push({ ns: phone, pcAddress: '192.168.60.5', address: '192.168.60.1', dev: 'wlan0' });
    await waitFor(() => /IP地址: 192\.168\.60\.5\n/.test(app.log()), 5000, 'the log line for the new address');
    const info = JSON.parse(await curlFrom(computer.pc, `http://127.0.0.1:${app.port}/api/info`));
    assert.equal(info.ip, '192.168.60.5');
    await assertPhoneToldItsOwn(app, computer.phones[0], 'the new Wi-Fi');
    // And gone again: the advertised address goes with it.
    ip('-n', computer.pc, 'addr', 'del', '192.168.60.5/24', 'dev', 'wlan0');
    await waitFor(async () => JSON.parse(await curlFrom(computer.pc, `http://127.0.0.1:${app.port}/api/info`)).ip === '', 5000,
      'the address gone from /api/info');
  } finally {
    await app?.stop();
    app?.cleanup();
    computer.stop();
  }
});

// The desktop page in Chromium, with the program in this file's own namespace (the page's listener
// is on loopback): the list of addresses, a pick saved as `advertise`, the address and QR code
// following at once, and "automatic" clearing the setting.
const canBrowse = existsSync('/usr/bin/chromium');
test('the desktop page lists every address and the pick is used at once and saved', { skip: skip || (canBrowse ? false : 'no Chromium') }, async () => {
  const { launchBrowser } = await import('./lib/app.mjs');
  const { gotoUi, openUi } = await import('./lib/ui.mjs');
  const phones = [];
  const links = [['eth0', '192.168.50.10', '192.168.50.20'], ['eth1', '10.20.0.1', '10.20.0.2']];
  let app;
  let browser;
  try {
    for (const [dev, own, peer] of links) {
      const phone = netns('phone');
      ip('link', 'add', dev, 'type', 'veth', 'peer', 'name', 'wlan0', 'netns', phone);
      ip('addr', 'add', `${own}/24`, 'dev', dev);
      ip('-n', phone, 'addr', 'add', `${peer}/24`, 'dev', 'wlan0');
      ip('link', 'set', dev, 'up');
      ip('-n', phone, 'link', 'set', 'wlan0', 'up');
      phones.push(phone);
    }
    ip('route', 'add', 'default', 'via', '192.168.50.20');
    const home = homeWithSettings({ uploadDir: '' });
    app = await startApp({ home });
    const ui = await openUi(app);
    const events = ui.events();
    await events.connected;

    const listed = (await ui.call('GetAddresses')).ok;
    assert.deepEqual(listed.candidates.map((c) => [c.interface, c.kind, c.address, c.automatic, c.chosen]), [
      ['eth0', 'wired', '192.168.50.10', true, true],
      ['eth1', 'wired', '10.20.0.1', false, false],
    ]);
    assert.equal(listed.automatic, true);
    assert.equal(listed.why, 'holds the default route');

    browser = await launchBrowser();
    const page = await (await browser.newContext()).newPage();
    await gotoUi(page, app);
    const url = (host) => `http://${host}:${app.port}`;
    await waitFor(async () => (await page.locator('#addressPick option').count()) === 3, 10000, 'the address list');
    assert.deepEqual(await page.locator('#addressPick option').allTextContents(), [
      '自动 (eth0 · wired · 192.168.50.10)',
      'eth0 · wired · 192.168.50.10 (自动)',
      'eth1 · wired · 10.20.0.1',
    ]);
    assert.equal(await page.locator('#addressPick').inputValue(), '');
    await waitFor(async () => (await page.textContent('#serverUrl')) === url('192.168.50.10'), 10000, 'the LAN URL');

    const from = events.events.length;
    await page.selectOption('#addressPick', 'eth1');
    await waitFor(async () => (await page.textContent('#serverUrl')) === url('10.20.0.1'), 5000, 'the picked URL');
    await waitFor(async () => (await page.getAttribute('#qr', 'src')).includes(encodeURIComponent(url('10.20.0.1'))), 5000, 'the QR code follows');
    const changed = await events.next('addressChanged', { from });
    assert.equal(changed.values[0].advertise, 'eth1');
    assert.equal(settingsOf(home).advertise, 'eth1');
    assert.equal(JSON.parse(await curlFrom(phones[0], `${url('192.168.50.10')}/api/info`)).ip, '192.168.50.10', 'the phone on eth0 still reads its own');
    assert.match(app.log(), /IP地址: 10\.20\.0\.1\n/);

    await page.selectOption('#addressPick', '');
    await waitFor(async () => (await page.textContent('#serverUrl')) === url('192.168.50.10'), 5000, 'automatic again');
    assert.equal('advertise' in settingsOf(home), false);
    assert.deepEqual(page.errors ?? [], []);
    events.close();
  } finally {
    await browser?.close();
    await app?.stop();
    app?.cleanup();
    for (const [dev] of links) { try { ip('link', 'del', dev); } catch {} }
    for (const phone of phones) dropNetns(phone);
  }
});
