// `quorvane --doctor` on a computer whose firewall is an nftables ruleset: a computer and a phone in
// two network namespaces joined by a veth pair, the computer's input chain dropping by default. What
// the doctor says is held against what the phone actually gets through.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, makeHome, startApp, waitFor } from './lib/app.mjs';

const execFile = promisify(execFileCb);

const PC = `qv-doc-pc-${process.pid}`;
const PHONE = `qv-doc-phone-${process.pid}`;
const PC_IP = '192.168.78.1';
const PHONE_IP = '192.168.78.2';

const work = mkdtempSync(join(tmpdir(), 'qv-doctor-'));
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });

// The computer's firewall: one inet table whose input chain drops what no rule accepts.
function loadRuleset(rules) {
  const file = join(work, 'ruleset.nft');
  writeFileSync(file, `flush ruleset
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "lo" accept
${rules.map((r) => `    ${r}\n`).join('')}  }
}
`);
  ip('netns', 'exec', PC, 'nft', '-f', file);
}

const OPEN_ALL = ['tcp dport 5000-5099 accept', 'udp dport 5001 accept', 'meta l4proto { tcp, udp } th dport 53317 accept'];

// The doctor in the computer's namespace, with a home of its own that must stay empty.
async function doctor({ path = process.env.PATH, lang = 'C.UTF-8' } = {}) {
  const home = makeHome('qv-doctor-home-');
  try {
    const r = await execFile('ip', ['netns', 'exec', PC, BIN, '--doctor'], {
      env: { PATH: path, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), LANG: lang },
      timeout: 60000,
    }).then((out) => ({ code: 0, ...out }), (e) => ({ code: e.code, stdout: e.stdout, stderr: e.stderr }));
    assert.deepEqual(readdirSync(home), [], 'the doctor writes no file');
    assert.equal(r.stderr, '');
    return { code: r.code, lines: r.stdout.split('\n').filter(Boolean) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

const lineWith = (lines, ...parts) => lines.find((l) => parts.every((p) => l.includes(p)));

// Whether the phone reaches the computer's HTTP port (a refused connection counts as reached: the
// packet got through), and whether a discovery probe gets an answer.
async function phoneReachesHttp(port) {
  try {
    await execFile('ip', ['netns', 'exec', PHONE, 'curl', '-s', '-o', '/dev/null', '--max-time', '2',
      `http://${PC_IP}:${port}/health`], { timeout: 10000 });
    return true;
  } catch (e) {
    return e.code === 7;  // connection refused: nothing listens, but the firewall let it in
  }
}

before(() => {
  ip('netns', 'add', PC);
  ip('netns', 'add', PHONE);
  ip('-n', PC, 'link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'wlan0', 'netns', PHONE);
  ip('-n', PC, 'addr', 'add', `${PC_IP}/24`, 'dev', 'lan0');
  ip('-n', PHONE, 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'wlan0');
  for (const [ns, dev] of [[PC, 'lan0'], [PHONE, 'wlan0']]) {
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'link', 'set', dev, 'up');
  }
  ip('-n', PC, 'route', 'add', 'default', 'via', PHONE_IP);
});

after(() => {
  for (const ns of [PHONE, PC]) {
    try { ip('netns', 'del', ns); } catch {}
  }
  rmSync(work, { recursive: true, force: true });
});

test('a drop policy with nothing open: exit 1, each port blocked with the nft command that opens it', async () => {
  loadRuleset([]);
  const { code, lines } = await doctor();
  assert.equal(code, 1, lines.join('\n'));
  const commands = {
    'TCP 5000 (HTTP)': 'sudo nft insert rule inet filter input tcp dport 5000-5099 accept',
    'UDP 5001 (发现)': 'sudo nft insert rule inet filter input udp dport 5001 accept',
    'TCP 53317 (LocalSend)': 'sudo nft insert rule inet filter input tcp dport 53317 accept',
    'UDP 53317 (LocalSend)': 'sudo nft insert rule inet filter input udp dport 53317 accept',
  };
  for (const [port, command] of Object.entries(commands)) {
    const line = lineWith(lines, '[阻止]', 'nftables', 'inet filter input', port);
    assert.ok(line, `a blocking line for ${port}:\n${lines.join('\n')}`);
    assert.ok(line.endsWith(`放行: ${command}`), line);
  }
  // Not running: nothing listens, which the doctor says without calling it a block.
  assert.ok(lineWith(lines, '[注意]', '没有程序在监听 TCP 5000-5099 (HTTP)'), lines.join('\n'));
  assert.ok(lineWith(lines, '[注意]', '没有程序在监听 UDP 5001'), lines.join('\n'));
  assert.ok(lineWith(lines, `[信息] 接口 lan0 (wired) ${PC_IP}/24，默认路由`), lines.join('\n'));
  assert.ok(lineWith(lines, `[正常] 告诉手机的地址: ${PC_IP} (lan0)：holds the default route`), lines.join('\n'));
  assert.equal(lineWith(lines, '[注意] 告诉手机的地址在'), undefined, 'no VPN or virtual-network warning on a LAN');

  // In English: the same findings, every word English.
  const english = await doctor({ lang: 'en_US.UTF-8' });
  assert.equal(english.code, 1);
  assert.equal(english.lines.length, lines.length, english.lines.join('\n'));
  assert.equal(english.lines.filter((l) => /\p{Script=Han}/u.test(l)).join('\n'), '', 'no Chinese character');
  const blocked = lineWith(english.lines, '[Blocks]', 'nftables', 'TCP 5000 (HTTP)');
  assert.ok(blocked?.endsWith(`to open it: ${commands['TCP 5000 (HTTP)']}`), english.lines.join('\n'));
});

test('an address on a VPN tunnel, by --address or as the only network: the doctor warns', async () => {
  const VPN = `qv-doc-vpn-${process.pid}`;
  ip('netns', 'add', VPN);
  const run = async (args = [], settings = null) => {
    const home = makeHome('qv-doctor-home-');
    if (settings) {
      mkdirSync(join(home, '.config', 'Quorvane'), { recursive: true });
      writeFileSync(join(home, '.config', 'Quorvane', 'config.json'), JSON.stringify(settings));
    }
    try {
      const r = await execFile('ip', ['netns', 'exec', VPN, BIN, '--doctor', ...args], {
        env: { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8' }, timeout: 60000,
      }).catch((e) => e);
      return r.stdout.split('\n');
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  };
  try {
    ip('-n', VPN, 'link', 'set', 'lo', 'up');
    ip('-n', VPN, 'tuntap', 'add', 'dev', 'tun0', 'mode', 'tun');
    ip('-n', VPN, 'addr', 'add', '10.8.0.2/24', 'dev', 'tun0');
    ip('-n', VPN, 'link', 'set', 'tun0', 'up');
    let lines = await run();
    assert.ok(lineWith(lines, '[正常] 告诉手机的地址: 10.8.0.2 (tun0)'), lines.join('\n'));
    assert.ok(lineWith(lines, '[注意] 告诉手机的地址在 VPN 网络 tun0 上'), lines.join('\n'));

    // Beside a LAN the tunnel is only chosen when asked for; the doctor checks what was asked.
    ip('-n', VPN, 'link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'lan0-peer');
    ip('-n', VPN, 'addr', 'add', '192.168.50.2/24', 'dev', 'lan0');
    ip('-n', VPN, 'link', 'set', 'lan0', 'up');
    ip('-n', VPN, 'link', 'set', 'lan0-peer', 'up');
    lines = await run();
    assert.ok(lineWith(lines, '[正常] 告诉手机的地址: 192.168.50.2 (lan0)'), lines.join('\n'));
    assert.equal(lineWith(lines, 'VPN 网络'), undefined, lines.join('\n'));
    lines = await run(['--address', 'tun0']);
    assert.ok(lineWith(lines, '[正常] 告诉手机的地址: 10.8.0.2 (tun0)：chosen: --address=tun0'), lines.join('\n'));
    assert.ok(lineWith(lines, '[注意] 告诉手机的地址在 VPN 网络 tun0 上'), lines.join('\n'));
    // The saved wish counts as well, and --address goes before it as it does for a run.
    lines = await run([], { advertise: '10.8.0.2' });
    assert.ok(lineWith(lines, '[正常] 告诉手机的地址: 10.8.0.2 (tun0)：chosen: advertise=10.8.0.2'), lines.join('\n'));
    lines = await run(['--address', 'lan0'], { advertise: 'tun0' });
    assert.ok(lineWith(lines, '[正常] 告诉手机的地址: 192.168.50.2 (lan0)：chosen: --address=lan0'), lines.join('\n'));

    // An iPhone hotspot's network: a hint that other phones on it may be kept apart.
    ip('-n', VPN, 'addr', 'add', '172.20.10.3/28', 'dev', 'lan0');
    lines = await run(['--address', '172.20.10.3']);
    assert.ok(lineWith(lines, '[信息] 172.20.10.3 像是手机热点的地址'), lines.join('\n'));
  } finally {
    ip('netns', 'del', VPN);
  }
});

test('accept rules for every port: exit 0 and no block line; a source-limited rule "may block"', async () => {
  loadRuleset(OPEN_ALL);
  let { code, lines } = await doctor();
  assert.equal(code, 0, lines.join('\n'));
  assert.equal(lines.filter((l) => l.includes('阻止')).length, 0, lines.join('\n'));
  assert.ok(lineWith(lines, '[正常] nftables 放行 TCP 5000 (HTTP)、UDP 5001 (发现)、TCP 53317 (LocalSend)、UDP 53317 (LocalSend)'),
    lines.join('\n'));

  // Only some senders may pass: a rule-reader cannot know whether the phone is one of them.
  loadRuleset(['ip saddr 10.0.0.0/8 tcp dport 5000-5099 accept', ...OPEN_ALL.slice(1)]);
  ({ code, lines } = await doctor());
  assert.ok(lineWith(lines, '[可能阻止]', 'TCP 5000 (HTTP)', 'tcp dport 5000-5099 accept'), lines.join('\n'));
  assert.equal(lines.filter((l) => l.startsWith('[阻止]')).length, 0, lines.join('\n'));
});

test('with the program running: its ports are listening, and the verdicts match what the phone gets', async () => {
  const app = await startApp({ bin: 'ip', args: ['netns', 'exec', PC, BIN, '--headless'], waitHttp: false });
  try {
    const port = await waitFor(() => {
      if (app.proc.exitCode !== null) throw new Error(`quorvane exited early: ${app.stderr}`);
      const m = /HTTP 服务将使用端口: (\d+)/.exec(app.log());
      return m && /UDP发现服务已启动/.test(app.log()) ? Number(m[1]) : 0;
    }, 15000, 'the start lines');

    loadRuleset([]);
    let { code, lines } = await doctor();
    assert.equal(code, 1, lines.join('\n'));
    assert.ok(lineWith(lines, '[正常] 有程序在监听', `TCP ${port} (HTTP)`), lines.join('\n'));
    assert.ok(lineWith(lines, '[正常] 有程序在监听', 'UDP 5001 (发现)'), lines.join('\n'));
    assert.ok(lineWith(lines, '[阻止]', `TCP ${port} (HTTP)`), lines.join('\n'));
    assert.equal(await phoneReachesHttp(port), false, 'the phone is blocked as the doctor says');

    loadRuleset(OPEN_ALL);
    ({ code, lines } = await doctor());
    assert.equal(code, 0, lines.join('\n'));
    assert.ok(lineWith(lines, '[正常] 有程序在监听', `TCP ${port} (HTTP)`), lines.join('\n'));
    assert.equal(await phoneReachesHttp(port), true, 'the phone gets through as the doctor says');
  } finally {
    await app.stop();
    app.cleanup();
  }
});

// ufw and firewalld cannot run here without taking over this machine's firewall: stand-ins on PATH
// print what `ufw status verbose` and `firewall-cmd` print, and note the arguments they were given.
const UFW_STATUS = `Status: active
Logging: on (low)
Default: deny (incoming), allow (outgoing), disabled (routed)
New profiles: skip

To                         Action      From
--                         ------      ----
22/tcp                     ALLOW IN    Anywhere
5001/udp                   ALLOW IN    Anywhere
53317/udp                  ALLOW IN    Anywhere
`;
const FIREWALLD_ZONE = `home (active)
  target: default
  interfaces: lan0
  services: ssh mdns
  ports: 5000-5099/tcp 53317/tcp 53317/udp
  rich rules: 
`;

test('ufw and firewalld are read through their status commands, each blocked port with its command', async () => {
  const bin = join(work, 'bin');
  mkdirSync(bin, { recursive: true });
  const calls = join(work, 'calls.txt');
  writeFileSync(join(work, 'ufw-status'), UFW_STATUS);
  writeFileSync(join(work, 'zone'), FIREWALLD_ZONE);
  writeFileSync(join(bin, 'ufw'), [
    '#!/bin/sh',
    `echo "ufw $*" >> '${calls}'`,
    `[ "$*" = "status verbose" ] && exec cat '${join(work, 'ufw-status')}'`,
    'exit 9', ''].join('\n'), { mode: 0o755 });
  writeFileSync(join(bin, 'firewall-cmd'), [
    '#!/bin/sh',
    `echo "firewall-cmd $*" >> '${calls}'`,
    'case "$*" in',
    '  --state) echo running ;;',
    '  --get-zone-of-interface=lan0) echo home ;;',
    `  "--list-all --zone=home") cat '${join(work, 'zone')}' ;;`,
    '  *) exit 2 ;;',
    'esac', ''].join('\n'), { mode: 0o755 });
  loadRuleset(OPEN_ALL);
  const { code, lines } = await doctor({ path: `${bin}:${process.env.PATH}` });
  assert.equal(code, 1, lines.join('\n'));
  for (const want of [
    '[阻止] ufw 挡住 TCP 5000 (HTTP)；放行: sudo ufw allow 5000:5099/tcp',
    '[阻止] ufw 挡住 TCP 53317 (LocalSend)；放行: sudo ufw allow 53317/tcp',
    '[正常] ufw 放行 UDP 5001 (发现)、UDP 53317 (LocalSend)',
    '[阻止] firewalld 区域 home 挡住 UDP 5001 (发现)；放行: sudo firewall-cmd --permanent --zone=home --add-port=5001/udp && sudo firewall-cmd --reload',
    '[正常] firewalld 放行 TCP 5000 (HTTP)、TCP 53317 (LocalSend)、UDP 53317 (LocalSend)',
    '[正常] nftables 放行 TCP 5000 (HTTP)、UDP 5001 (发现)、TCP 53317 (LocalSend)、UDP 53317 (LocalSend)',
  ]) {
    assert.ok(lines.includes(want), `${want}\n--- in:\n${lines.join('\n')}`);
  }
  // Each tool got its arguments one by one; the zone is the advertised interface's.
  assert.deepEqual(readFileSync(calls, 'utf8').split('\n').filter(Boolean), [
    'ufw status verbose',
    'firewall-cmd --state',
    'firewall-cmd --get-zone-of-interface=lan0',
    'firewall-cmd --list-all --zone=home',
  ]);

  // A tool that does not answer holds the check up for its time limit only and is called unknown.
  writeFileSync(join(bin, 'ufw'), '#!/bin/sh\nexec sleep 60\n', { mode: 0o755 });
  const slow = await doctor({ path: `${bin}:${process.env.PATH}` });
  assert.ok(slow.lines.includes('[注意] ufw: 没有在 5 秒内答复，不知道它是否挡住手机'), slow.lines.join('\n'));
});
