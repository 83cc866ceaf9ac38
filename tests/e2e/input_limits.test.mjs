// Per-request limits and the rules for paths and names, against the real binary: each case shows
// the input that used to cost the program (memory, reply size, table size, a link that redirected a
// write, a forged log line, a folder no URL could reach), then checks that /health still answers
// and nothing is left where it should not be.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFile as execFileCb, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, LOG_NAME, startApp, waitFor } from './lib/app.mjs';
import { PROBE, DISCOVERY_PORT, probe } from './lib/discovery.mjs';
import { snapshot, upload } from './lib/load.mjs';
import { exchange } from './lib/tcp.mjs';

const execFile = promisify(execFileCb);

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  await app?.stop();
  app?.cleanup();
});

async function healthy(a = app) {
  const r = await fetch(`${a.base}/health`);
  assert.equal(r.status, 200, '/health answers');
  await r.arrayBuffer();
}

// No upload in flight: no hidden temporary file may remain anywhere below the upload folder.
function noTemporaryFiles(a = app) {
  const left = snapshot(a.uploadDir).filter((e) => e.split(':')[0].split('/').pop().startsWith('.quorvane-upload-'));
  assert.deepEqual(left, []);
}

function vmHWM(pid) {
  const m = /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

const fileUrl = (url) => url.split('/').map(encodeURIComponent).join('/');

test('huge tag fields are cut, not kept: stored under the 64-byte tag with memory bounded', async () => {
  const TAG_BYTES = 16 << 20;  // half the parser's text budget: it passes the parser
  const UPLOADS = 8;
  const before = vmHWM(app.proc.pid);
  const tag = 'x'.repeat(TAG_BYTES);
  const replies = await Promise.all(Array.from({ length: UPLOADS }, (_, i) =>
    upload(app.base, { tag, name: `big-tag-${i}.txt`, data: `content ${i}` })));
  const grown = vmHWM(app.proc.pid) - before;
  for (const r of replies) {
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.tag, 'x'.repeat(64));
  }
  // Kept whole, eight such fields took 128 MiB and more; cut, they take nothing worth counting.
  assert.ok(grown < UPLOADS * TAG_BYTES / 4, `peak memory grew by ${grown} bytes`);
  assert.equal(readdirSync(join(app.uploadDir, 'x'.repeat(64))).length, UPLOADS);

  // A 1 MiB tag of 3-byte characters: cut on a character boundary (21 of them, 63 bytes).
  const r = await upload(app.base, { tag: '旅'.repeat(350000), name: 'one.txt', data: 'one' });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.tag, '旅'.repeat(21));
  assert.equal(await (await fetch(app.base + fileUrl(r.json.url))).text(), 'one');
  await healthy();
  noTemporaryFiles();
});

test('many or overlapping ranges get the whole file once; up to 16 separate ones are served', async () => {
  const data = Buffer.alloc(100000, 'r');
  const up = await upload(app.base, { tag: 'ranges', name: 'r.bin', data });
  assert.equal(up.status, 200, up.text);
  const url = app.base + fileUrl(up.json.url);
  const sep = (n) => Array.from({ length: n }, (_, i) => `${i * 10}-${i * 10 + 4}`).join(',');
  const cases = [
    // [Range, status, body length]
    [`bytes=${Array(12000).fill('0-0').join(',')}`, 200, data.length],  // used to be a 1.5 MB reply
    [`bytes=${sep(17)}`, 200, data.length],
    ['bytes=0-99,50-149', 200, data.length],
    ['bytes=0-0,0-0', 200, data.length],
    ['bytes=0-1023', 206, 1024],
  ];
  for (const [range, status, length] of cases) {
    const r = await fetch(url, { headers: { Range: range } });
    const body = Buffer.from(await r.arrayBuffer());
    assert.equal(r.status, status, range.slice(0, 40));
    assert.equal(body.length, length, range.slice(0, 40));
  }
  // Sixteen separate ranges, the last two adjacent: a multipart reply with sixteen parts.
  const r = await fetch(url, { headers: { Range: `bytes=${sep(15)},145-149` } });
  assert.equal(r.status, 206);
  assert.match(r.headers.get('content-type'), /^multipart\/byteranges; boundary=/);
  assert.equal((await r.text()).match(/Content-Range: bytes /g).length, 16);
  await healthy();
});

test('the client table keeps at most 256 addresses, the most recently seen', async () => {
  // Every 127.x.y.z address is a source on loopback; none of these is hidden from the list.
  const addrs = Array.from({ length: 300 }, (_, i) => `127.1.${Math.floor(i / 250)}.${(i % 250) + 1}`);
  for (const localAddress of addrs) {
    await new Promise((resolve, reject) => {
      const req = http.request(`${app.base}/health`, { localAddress, agent: false }, (res) => {
        res.resume();
        res.on('end', resolve);
      });
      req.on('error', reject);
      req.end();
    });
  }
  const clients = await (await fetch(`${app.base}/api/clients`)).json();
  assert.equal(clients.length, 256);
  assert.deepEqual(clients.map((c) => c.ip).sort(), addrs.slice(-256).sort());
  await healthy();
});

test('a tag folder that is a link to outside the upload folder is refused; nothing is written there', async () => {
  const outside = join(app.home, 'outside');
  mkdirSync(outside);
  symlinkSync(outside, join(app.uploadDir, 'evil'));
  const before = snapshot(app.uploadDir, (rel) => rel === LOG_NAME);
  for (const [how, send] of [
    ['body tag', () => upload(app.base, { tag: 'evil', name: 'a.jpg', data: 'payload' })],
    ['query tag', async () => {
      const fd = new FormData();
      fd.append('file', new Blob(['payload']), 'a.jpg');
      const res = await fetch(`${app.base}/upload?tag=evil`, { method: 'POST', body: fd });
      return { status: res.status, text: await res.text() };
    }],
  ]) {
    const r = await send();
    assert.equal(r.status, 500, how);
    assert.equal(r.text, 'mkdir failed\n', how);
  }
  assert.deepEqual(readdirSync(outside), []);
  assert.deepEqual(snapshot(app.uploadDir, (rel) => rel === LOG_NAME), before);
  // Nor is the link served or deleted through.
  assert.equal((await fetch(`${app.base}/files/evil/`)).status, 404);
  await healthy();
  noTemporaryFiles();
});

test('a line feed in filename* stays inside its one log line', async () => {
  const B = 'limits-boundary';
  // The client name keeps only what follows its last '/', so the forged line carries no date.
  const forged = 'x.jpg%0A%E5%88%A0%E9%99%A4%E6%96%87%E4%BB%B6%3A%20name%3Dforged%0D';
  const body = `--${B}\r\nContent-Disposition: form-data; name="file"; filename*=UTF-8''${forged}\r\n\r\n` +
    `data\r\n--${B}--\r\n`;
  const linesBefore = app.log().split('\n').length;
  const r = await exchange(app.port, `POST /upload?tag=logtag HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
    `Content-Type: multipart/form-data; boundary=${B}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  assert.equal(r.status, 200, r.body.toString());
  const log = await waitFor(() => (app.log().includes('tag=logtag') ? app.log() : ''), 5000, 'the upload line');
  // The tile picture of this ".jpg" fails after the reply and may log its own line: not counted.
  const added = log.split('\n').slice(linesBefore - 1, -1).filter((l) => !l.includes(' 缩略图失败: '));
  assert.equal(added.length, 1, added.join('\n'));
  assert.match(added[0], /收到文件: tag=logtag name=x\.jpg\\n删除文件: name=forged\\r size=4$/);
  assert.ok(!/^删除文件/m.test(log));
  await healthy();
  noTemporaryFiles();
});

test('a 64-byte tag ending in a 3-byte character: its files open and delete through their URLs', async () => {
  for (const [tag, want] of [['a' + '旅'.repeat(21), 'a' + '旅'.repeat(21)], ['旅'.repeat(22), '旅'.repeat(21)]]) {
    const r = await upload(app.base, { tag, name: 'cut.txt', data: 'cut' });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.tag, want);
    assert.ok(Buffer.byteLength(want) <= 64);
    const got = await fetch(app.base + fileUrl(r.json.url));
    assert.equal(got.status, 200);
    assert.equal(await got.text(), 'cut');
    const del = await fetch(`${app.base}/api/delete?path=${encodeURIComponent(r.json.url)}`, { method: 'DELETE' });
    assert.equal(del.status, 200, await del.text());
    assert.ok(!existsSync(join(app.uploadDir, want, r.json.filename)));
  }
  await healthy();
  noTemporaryFiles();
});

test('loopback probes are never limited', async () => {
  const { replies } = await probe(PROBE, { count: 40, ms: 1500, settleMs: 500 });
  assert.equal(replies.length, 40);
  await healthy();
});

// Sent from the phone's namespace: `n` unicast probes as fast as the socket takes them, then every
// reply within 1.5 s; prints the replies and how long the sending took.
const FLOOD = `
const dgram = require('node:dgram');
const [host, n] = [process.argv[1], Number(process.argv[2])];
const s = dgram.createSocket('udp4');
let replies = 0;
s.on('message', () => { replies++; });
s.bind(0, async () => {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await new Promise((r) => s.send('${PROBE}', ${DISCOVERY_PORT}, host, r));
  const span = Number(process.hrtime.bigint() - t0) / 1e9;
  setTimeout(() => { console.log(JSON.stringify({ replies, span })); s.close(); }, 1500);
});`;

test('probes from one LAN address are answered at most about ten times a second', async () => {
  const PC = `qv-lim-pc-${process.pid}`;
  const PHONE = `qv-lim-phone-${process.pid}`;
  const PC_IP = '192.168.78.1';
  const PHONE_IP = '192.168.78.2';
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const onPhone = (...args) => execFile('ip', ['netns', 'exec', PHONE, ...args], { timeout: 30000 });
  let pc;
  try {
    ip('netns', 'add', PC);
    ip('netns', 'add', PHONE);
    ip('-n', PC, 'link', 'add', 'veth-pc', 'type', 'veth', 'peer', 'name', 'veth-phone', 'netns', PHONE);
    ip('-n', PC, 'addr', 'add', `${PC_IP}/24`, 'dev', 'veth-pc');
    ip('-n', PHONE, 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'veth-phone');
    for (const [ns, dev] of [[PC, 'veth-pc'], [PHONE, 'veth-phone']]) {
      ip('-n', ns, 'link', 'set', 'lo', 'up');
      ip('-n', ns, 'link', 'set', dev, 'up');
    }
    pc = await startApp({ bin: 'ip', args: ['netns', 'exec', PC, BIN], waitHttp: false });
    await waitFor(() => {
      if (pc.proc.exitCode !== null) throw new Error(`quorvane exited early: ${pc.stderr}`);
      return /UDP发现服务已启动/.test(pc.log());
    }, 10000, 'the discovery line');

    const { stdout } = await onPhone(process.execPath, '-e', FLOOD, PC_IP, '200');
    const { replies, span } = JSON.parse(stdout);
    // A bucket of ten that refills at ten a second: never more than 10 + 10 per second of sending.
    assert.ok(replies >= 10, `${replies} replies`);
    assert.ok(replies <= 10 + Math.ceil(10 * span) + 1, `${replies} replies to 200 probes sent in ${span} s`);

    // A limit, not a ban: a second later the phone is answered again.
    await new Promise((r) => setTimeout(r, 1100));
    const again = JSON.parse((await onPhone(process.execPath, '-e', FLOOD, PC_IP, '1')).stdout);
    assert.equal(again.replies, 1);
    assert.equal(pc.proc.exitCode, null);
  } finally {
    await pc?.stop();
    pc?.cleanup();
    for (const ns of [PHONE, PC]) {
      try { ip('netns', 'del', ns); } catch {}
    }
  }
  await healthy();
});
