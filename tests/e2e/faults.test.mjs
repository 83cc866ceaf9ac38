// Faults against the real binary: clients that vanish, a full disk, a removed upload folder,
// slow and idle connections, and a stop in the middle of uploads. Each case starts its own
// program in a fresh home and bounds every wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, rmSync, statfsSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, LOG_NAME, makeHome, sleep, startApp, waitFor } from './lib/app.mjs';
import { exchange } from './lib/tcp.mjs';
import { connect, fileOf, formParts, listFiles, openFds, settledFdCount, sha256, storedFiles, upload } from './lib/load.mjs';

const health = async (app) => (await fetch(`${app.base}/health`)).status;

const PER_PEER = 64;  // connections the server keeps from one address
// The n-th of many connections from this host, spread so no 127/8 address goes over the cap, and
// each address in a /24 of its own so none goes over the network cap either.
const spreadFrom = (n, first = 10) => `127.0.${first + Math.floor(n / PER_PEER)}.1`;

// `count` more connections from an address that already holds its 64: each sends a request, and the
// server must close each at once without a reply.
async function overTheCap(app, from, count) {
  const socks = await Promise.all(Array.from({ length: count }, async () => {
    const s = await connect(app.port, '127.0.0.1', from);
    s.on('error', () => {});
    s.got = 0;
    s.on('data', (d) => { s.got += d.length; });
    s.gone = false;
    s.on('close', () => { s.gone = true; });
    s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    return s;
  }));
  await waitFor(() => socks.every((s) => s.gone), 5000, 'the connections over the cap to be closed');
  assert.equal(socks.filter((s) => s.got > 0).length, 0, 'no reply on a connection over the cap');
}

// A raw upload whose body ends after `sent` bytes of a declared `total`; the socket stays open.
async function partialUpload(app, { total, sent, boundary = 'cut-boundary' }) {
  const { head } = formParts(boundary, 'half.jpg');
  const sock = await connect(app.port);
  sock.on('error', () => {});
  sock.write(`POST /upload?tag=cut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
    `Content-Length: ${total}\r\n\r\n`);
  sock.write(head);
  sock.write(randomBytes(sent));
  return sock;
}

test('100 clients that vanish mid-upload leave no file, no record, no open descriptor', async () => {
  const app = await startApp();
  try {
    const fdsBefore = await settledFdCount(app.proc.pid);
    for (let round = 0; round < 10; round++) {
      const socks = await Promise.all(Array.from({ length: 10 }, (_, i) =>
        partialUpload(app, { total: 8 << 20, sent: (round * 10 + i + 1) * 9973 })));
      await sleep(50);
      for (const s of socks) s.destroy();
    }
    await waitFor(() => openFds(app.proc.pid).length <= fdsBefore, 15000, 'the server to close every descriptor');
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), []);
    assert.deepEqual(await listFiles(app.base), []);
    assert.equal(await health(app), 200);
    const data = randomBytes(100000);
    const r = await upload(app.base, { tag: 'after', data });
    assert.equal(r.status, 200, r.text);
    assert.equal(sha256(fileOf(app.uploadDir, r.json.url)), sha256(data));
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('a full disk gives 507 "insufficient storage", leaves nothing, logs it, and uploads work again once there is room', async () => {
  const home = makeHome();
  const dir = join(home, 'Quorvane');
  mkdirSync(dir);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=8m', 'tmpfs', dir]);
  // The free-space floor off: the disk's own end is what is tried here.
  const configDir = join(home, '.config', 'Quorvane');
  mkdirSync(configDir, { recursive: true });
  writeFileSync(join(configDir, 'config.json'), JSON.stringify({ uploadDir: dir, minFreeMiB: 0 }));
  let app;
  try {
    app = await startApp({ home });
    const filler = join(dir, 'filler');
    const free = () => { const s = statfsSync(dir); return s.bavail * s.bsize; };
    writeFileSync(filler, Buffer.alloc(free() - (1 << 20)));
    const before = storedFiles(dir, LOG_NAME);

    const boundary = 'full-disk';
    const { head, tail } = formParts(boundary, 'big.jpg');
    const body = Buffer.concat([head, randomBytes(3 << 20), tail]);
    const r = await exchange(app.port, Buffer.concat([Buffer.from(
      `POST /upload?tag=full HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
      `Content-Length: ${body.length}\r\n\r\n`), body]), { ms: 20000 });
    assert.ok(r, 'a reply');
    assert.equal(r.status, 507);
    assert.equal(r.body.toString(), 'insufficient storage\n');
    assert.deepEqual(storedFiles(dir, LOG_NAME), before);
    await waitFor(() => /磁盘空间不足，拒绝接收: from=127\.0\.0\.1 minFreeMiB=0\n/.test(app.log()), 5000, 'the log line');
    assert.deepEqual(await listFiles(app.base), []);

    unlinkSync(filler);
    const data = randomBytes(3 << 20);
    const ok = await upload(app.base, { tag: 'full', data });
    assert.equal(ok.status, 200, ok.text);
    assert.equal(sha256(fileOf(dir, ok.json.url)), sha256(data));
  } finally {
    if (app) await app.stop();
    execFileSync('umount', ['-l', dir]);
    rmSync(home, { recursive: true, force: true });
  }
});

test('an upload folder removed while running is made again by the next upload', async () => {
  const app = await startApp();
  try {
    rmSync(app.uploadDir, { recursive: true, force: true });
    for (const tag of ['again', undefined]) {
      const data = randomBytes(5000);
      const r = await upload(app.base, { tag, data });
      assert.equal(r.status, 200, r.text);
      assert.equal(sha256(fileOf(app.uploadDir, r.json.url)), sha256(data));
    }
    assert.equal((await listFiles(app.base)).length, 2);
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('200 connections sending headers slowly are closed at the header time-out while others are served', async () => {
  const app = await startApp();
  try {
    const opened = Date.now();
    const closedAt = [];
    // From four addresses (64, 64, 64, 8): within the cap each.
    const socks = await Promise.all(Array.from({ length: 200 }, async (_, i) => {
      const s = await connect(app.port, '127.0.0.1', spreadFrom(i, 2));
      s.on('error', () => {});
      s.on('close', () => closedAt.push(Date.now() - opened));
      s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n');
      return s;
    }));
    const drip = setInterval(() => { for (const s of socks) if (!s.destroyed) s.write('X-Slow: 1\r\n'); }, 1000);
    try {
      // More from a full address are closed at once, not at the time-out.
      await overTheCap(app, spreadFrom(0, 2), 10);
      // Others keep being served while the slow ones wait.
      let served = 0;
      while (Date.now() - opened < 8000) {
        assert.equal(await health(app), 200);
        const r = await upload(app.base, { tag: 'busy', data: randomBytes(20000) });
        assert.equal(r.status, 200, r.text);
        served++;
        await sleep(200);
      }
      assert.ok(served > 0);
      assert.equal(closedAt.length, 0, 'no slow connection is closed before the time-out');
      await waitFor(() => closedAt.length === 200, 15000, 'every slow connection to be closed');
      assert.ok(Math.min(...closedAt) >= 9000, `closed after ${Math.min(...closedAt)} ms`);
    } finally {
      clearInterval(drip);
      for (const s of socks) s.destroy();
    }
    assert.equal(await health(app), 200);
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('1,000 idle keep-alive connections stay open while uploads go through; more from a full address are closed', async () => {
  const app = await startApp({ bin: 'prlimit', args: ['--nofile=4096:4096', '--', BIN] });
  const socks = [];
  try {
    // Each connection makes one request, reads the reply, then stays idle; 16 addresses hold them.
    for (let batch = 0; batch < 10; batch++) {
      socks.push(...await Promise.all(Array.from({ length: 100 }, (_, i) => new Promise((resolve, reject) => {
        connect(app.port, '127.0.0.1', spreadFrom(batch * 100 + i)).then((s) => {
          s.on('error', () => {});
          s.state = { closed: false };
          s.on('close', () => { s.state.closed = true; });
          s.once('data', () => resolve(s));
          s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
        }, reject);
      }))));
    }
    await overTheCap(app, spreadFrom(0), 20);
    const sent = [];
    await Promise.all(Array.from({ length: 8 }, async (_, i) => {
      const data = randomBytes(200000 * i);
      const r = await upload(app.base, { tag: 'idle', name: `f${i}.bin`, data });
      assert.equal(r.status, 200, r.text);
      sent.push([r.json.url, sha256(data)]);
    }));
    for (const [url, hash] of sent) assert.equal(sha256(fileOf(app.uploadDir, url)), hash);
    assert.equal(socks.filter((s) => s.state.closed).length, 0);
    // The idle connections are still usable.
    for (const s of socks.slice(0, 1000).filter((_, i) => i % 50 === 0)) {
      const reply = new Promise((resolve) => s.once('data', (d) => resolve(d.toString('latin1'))));
      s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
      assert.match(await Promise.race([reply, sleep(5000).then(() => 'no reply')]), /^HTTP\/1\.1 200 /);
    }
  } finally {
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});

test('SIGTERM during uploads: clean exit, no partial file, the next start lists exactly the completed ones', async () => {
  const app = await startApp();
  try {
    const done = [];
    for (let i = 0; i < 5; i++) {
      const data = randomBytes(50000 + i);
      const r = await upload(app.base, { tag: 'term', name: `done${i}.jpg`, data });
      assert.equal(r.status, 200, r.text);
      done.push(r.json.url);
    }
    const socks = await Promise.all(Array.from({ length: 4 }, (_, i) =>
      partialUpload(app, { total: 32 << 20, sent: (i + 1) << 20 })));
    await sleep(300);
    const { code, signal } = await Promise.race([app.stop('SIGTERM'), sleep(15000).then(() => ({ code: 'hang' }))]);
    for (const s of socks) s.destroy();
    assert.equal(code, 0, `exit ${code} ${signal}`);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME),
      done.map((u) => u.replace(/^\/files\//, '')).sort());

    const again = await startApp({ home: app.home });
    try {
      const listed = (await listFiles(again.base)).map((f) => f.url).sort();
      assert.deepEqual(listed, [...done].sort());
    } finally {
      await again.stop();
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
});
