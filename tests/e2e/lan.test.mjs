// A computer and a phone on a small LAN of two network namespaces joined by a veth pair: the phone
// finds the computer by a broadcast probe and then uploads to the URL it was told.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, startApp, waitFor } from './lib/app.mjs';
import { PROBE, DISCOVERY_PORT, expectedReply } from './lib/discovery.mjs';

const execFile = promisify(execFileCb);

const PC = `qv-pc-${process.pid}`;
const PHONE = `qv-phone-${process.pid}`;
const PC_IP = '192.168.77.1';
const PHONE_IP = '192.168.77.2';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });
const onPhone = (cmd, ...args) => execFile('ip', ['netns', 'exec', PHONE, cmd, ...args], { timeout: 20000 });

// Sent from the phone's namespace: one broadcast probe, then every reply within 1.5 s as JSON.
const BROADCAST_PROBE = `
const dgram = require('node:dgram');
const s = dgram.createSocket('udp4');
const replies = [];
s.on('message', (m, r) => replies.push({ text: m.toString('utf8'), address: r.address, port: r.port }));
s.bind(0, () => {
  s.setBroadcast(true);
  s.send(Buffer.from(process.argv[1]), ${DISCOVERY_PORT}, '255.255.255.255', (e) => { if (e) { console.error(String(e)); process.exit(2); } });
  setTimeout(() => { console.log(JSON.stringify(replies)); s.close(); }, 1500);
});`;

let app;

before(async () => {
  ip('netns', 'add', PC);
  ip('netns', 'add', PHONE);
  ip('-n', PC, 'link', 'add', 'veth-pc', 'type', 'veth', 'peer', 'name', 'veth-phone', 'netns', PHONE);
  ip('-n', PC, 'addr', 'add', `${PC_IP}/24`, 'dev', 'veth-pc');
  ip('-n', PHONE, 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'veth-phone');
  for (const [ns, dev] of [[PC, 'veth-pc'], [PHONE, 'veth-phone']]) {
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'link', 'set', dev, 'up');
  }
  // The limited broadcast 255.255.255.255 leaves by the default route.
  ip('-n', PHONE, 'route', 'add', 'default', 'via', PC_IP);

  // `ip netns exec` replaces itself with the program, so the process is the program itself.
  app = await startApp({ bin: 'ip', args: ['netns', 'exec', PC, BIN], waitHttp: false });
  app.port = await waitFor(() => {
    if (app.proc.exitCode !== null) throw new Error(`quorvane exited early: ${app.stderr}`);
    const m = /HTTP 服务将使用端口: (\d+)/.exec(app.log());
    return m && /UDP发现服务已启动/.test(app.log()) ? Number(m[1]) : 0;
  }, 10000, 'the discovery line');
  await waitFor(async () => {
    try {
      await onPhone('curl', '-sSf', '-o', '/dev/null', '--max-time', '2', `http://${PC_IP}:${app.port}/health`);
      return true;
    } catch {
      return false;
    }
  }, 15000, 'the HTTP service from the phone');
});

after(async () => {
  try {
    await app?.stop();
    app?.cleanup();
  } finally {
    for (const ns of [PHONE, PC]) {
      try { ip('netns', 'del', ns); } catch {}
    }
  }
});

test('the computer advertises its LAN address', () => {
  assert.match(app.log(), new RegExp(`UDP发现服务已启动，监听端口: 5001，本机IP: ${PC_IP.replaceAll('.', '\\.')}\\n`));
});

test('a broadcast probe from the phone gets exactly one reply naming the LAN URL', async () => {
  const { stdout } = await onPhone(process.execPath, '-e', BROADCAST_PROBE, PROBE);
  const replies = JSON.parse(stdout);
  assert.equal(replies.length, 1, stdout);
  assert.equal(replies[0].address, PC_IP);
  assert.equal(replies[0].port, DISCOVERY_PORT);
  assert.equal(replies[0].text, expectedReply(app.port, PC_IP));
  assert.equal(JSON.parse(replies[0].text).url, `http://${PC_IP}:${app.port}`);
});

test('the QR code holds the LAN URL too', async () => {
  const png = join(app.home, 'qr.png');
  await onPhone('curl', '-sSf', '-o', png, `http://${PC_IP}:${app.port}/qrcode`);
  const { stdout } = await execFile('zbarimg', ['--raw', '--nodbus', '-q', png]);
  assert.equal(stdout, `http://${PC_IP}:${app.port}\n`);
});

test('the phone uploads to the URL it was told and shows up as a client', async () => {
  const { stdout } = await onPhone(process.execPath, '-e', BROADCAST_PROBE, PROBE);
  const url = JSON.parse(JSON.parse(stdout)[0].text).url;

  const photo = join(app.home, 'from-phone.jpg');
  writeFileSync(photo, Buffer.alloc(3000, 7));
  const up = await onPhone('curl', '-sS', '--max-time', '15', '-F', `file=@${photo}`, '-F', 'tag=lan', `${url}/upload`);
  const reply = JSON.parse(up.stdout);
  assert.equal(reply.success, true);
  assert.equal(reply.size, 3000);
  assert.deepEqual(readdirSync(join(app.uploadDir, 'lan')), [reply.filename]);

  const clients = JSON.parse((await onPhone('curl', '-sSf', `${url}/api/clients`)).stdout);
  assert.deepEqual(clients.map((c) => c.ip), [PHONE_IP]);
});
