// Limits that keep one host from holding the service, against the real binary. Every 127/8 address
// is this host, and the server counts each as a peer of its own: the flooding "host" connects from
// one of them while the checks come from 127.0.0.1. Each case asserts that /health still answers and
// that nothing is left on disk once the clients go away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { BIN, LOG_NAME, startApp, waitFor } from './lib/app.mjs';
import { parseResponse } from './lib/tcp.mjs';
import { connect, fileOf, formParts, openFds, settledFdCount, sha256, storedFiles, upload } from './lib/load.mjs';

const PER_PEER = 64;  // connections the server keeps from one address

const health = async (app) => (await fetch(`${app.base}/health`)).status;

// Opens `n` connections from `from` at once and calls `start(sock)` on each. Every socket records
// the bytes it received, a reply status once one is complete, and whether the server closed it.
async function openMany(app, from, n, start) {
  return Promise.all(Array.from({ length: n }, async () => {
    const s = await connect(app.port, '127.0.0.1', from);
    s.received = Buffer.alloc(0);
    s.status = 0;
    s.gone = false;
    s.on('error', () => {});
    s.on('data', (d) => {
      s.received = Buffer.concat([s.received, d]);
      s.status = parseResponse(s.received)?.status ?? 0;
    });
    s.on('close', () => { s.gone = true; });
    start(s);
    return s;
  }));
}

// A request on an open keep-alive connection; its status, or 0 without a reply within 5 s.
async function ask(sock, path = '/health') {
  sock.received = Buffer.alloc(0);
  sock.status = 0;
  sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
  return waitFor(() => sock.status || sock.gone, 5000, 'a reply').then(() => sock.status, () => 0);
}

const askHealth = (s) => s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');

// Refused: closed by the server without a byte.
const refused = (socks) => socks.every((s) => s.gone && s.received.length === 0);

async function closeAll(app, socks, fdsBefore) {
  for (const s of socks) s.destroy();
  await waitFor(() => openFds(app.proc.pid).length <= fdsBefore, 15000, 'the server to close every descriptor')
    .catch((e) => {
      const now = openFds(app.proc.pid);
      throw new Error(`${e.message}: ${fdsBefore} at start, ${now.length} now: ${now.join(' ')}`);
    });
}

test('slow bodies from one address: the connections over 64 are closed at once, others upload, nothing is left', async () => {
  const app = await startApp();
  const socks = [];
  try {
    const fdsBefore = await settledFdCount(app.proc.pid);
    const boundary = 'slow-body';
    const { head } = formParts(boundary, 'slow.jpg');
    const slowUpload = (s) => {
      s.write(`POST /upload?tag=slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
        `Content-Length: ${8 << 20}\r\n\r\n`);
      s.write(head);
      s.write(randomBytes(1000));  // then nothing more
    };
    const held = await openMany(app, '127.0.0.2', PER_PEER, slowUpload);
    socks.push(...held);
    const extra = await openMany(app, '127.0.0.2', 16, slowUpload);
    socks.push(...extra);
    await waitFor(() => refused(extra), 10000, 'the connections over the cap to be closed');
    assert.equal(held.filter((s) => s.gone).length, 0, 'the 64 within the cap stay open');

    // Their handlers wait on the bodies; body-less requests and other uploads go on.
    assert.equal(await health(app), 200);
    const data = randomBytes(300000);
    const r = await upload(app.base, { tag: 'other', name: 'other.bin', data });
    assert.equal(r.status, 200, r.text);
    assert.equal(sha256(fileOf(app.uploadDir, r.json.url)), sha256(data));

    await closeAll(app, socks, fdsBefore);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), [r.json.url.replace(/^\/files\//, '')]);
    assert.equal(await health(app), 200);
  } finally {
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});

test('idle keep-alive connections from one address: 64 are kept and still served, more are closed at once', async () => {
  const app = await startApp();
  const socks = [];
  try {
    const fdsBefore = await settledFdCount(app.proc.pid);
    const held = await openMany(app, '127.0.0.2', PER_PEER, askHealth);
    socks.push(...held);
    await waitFor(() => held.every((s) => s.status === 200), 10000, 'a reply on each kept connection');
    const extra = await openMany(app, '127.0.0.2', 16, askHealth);
    socks.push(...extra);
    await waitFor(() => refused(extra), 10000, 'the connections over the cap to be closed');

    assert.equal(await health(app), 200);
    for (const s of held.filter((_, i) => i % 16 === 0)) assert.equal(await ask(s), 200);
    assert.equal(held.filter((s) => s.gone).length, 0);

    await closeAll(app, socks, fdsBefore);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), []);
    assert.equal(await health(app), 200);
  } finally {
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});

test('1,000 connections at once from one address: 64 are served, the rest closed at once', async () => {
  const app = await startApp();
  const socks = [];
  try {
    const fdsBefore = await settledFdCount(app.proc.pid);
    socks.push(...await openMany(app, '127.0.0.2', 1000, askHealth));
    await waitFor(() => socks.filter((s) => s.status === 200).length === PER_PEER &&
      socks.filter((s) => s.gone).length === 1000 - PER_PEER, 15000, '64 replies and 936 closed connections');
    assert.ok(refused(socks.filter((s) => s.status !== 200)));
    assert.equal(await health(app), 200);

    await closeAll(app, socks, fdsBefore);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), []);
    assert.equal(await health(app), 200);
    assert.doesNotMatch(app.log(), /Too many open files/);
  } finally {
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});

test('connections from many addresses stop at the cap the descriptor limit allows; open ones are still served', async () => {
  // 1,024 descriptors and no higher hard limit: the cap is a small part of them.
  const app = await startApp({ bin: 'prlimit', args: ['--nofile=1024:1024', '--', BIN] });
  const socks = [];
  try {
    const fdsBefore = await settledFdCount(app.proc.pid);
    const [keeper] = await openMany(app, '127.0.0.1', 1, askHealth);
    socks.push(keeper);
    await waitFor(() => keeper.status === 200, 5000, 'the first reply');

    const flood = [];
    for (let i = 0; i < 10; i++) flood.push(...await openMany(app, `127.0.0.${10 + i}`, 60, askHealth));
    socks.push(...flood);
    await waitFor(() => flood.every((s) => s.status === 200 || s.gone), 15000, 'each connection to be served or closed');
    const served = flood.filter((s) => s.status === 200).length;
    assert.ok(served > PER_PEER && served < flood.length, `${served} of ${flood.length} served`);
    assert.ok(refused(flood.filter((s) => s.status !== 200)));
    assert.ok(openFds(app.proc.pid).length < 1024);

    // The connection that was there first is served as before.
    assert.equal(await ask(keeper), 200);
    assert.equal(flood.filter((s) => s.status === 200 && s.gone).length, 0, 'no served connection was dropped');

    await closeAll(app, socks, fdsBefore);
    assert.equal(await health(app), 200);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), []);
    const log = app.log();
    assert.doesNotMatch(log, /Too many open files/);
    assert.equal(log.match(/connection limit reached/g)?.length, 1, 'one note for many refusals');
  } finally {
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});
