// Limits that keep one host from holding the service, against the real binary. Every 127/8 address
// is this host, and the server counts each as a peer of its own: the flooding "host" connects from
// one of them while the checks come from 127.0.0.1. Each case asserts that /health still answers and
// that nothing is left on disk once the clients go away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { BIN, LOG_NAME, sleep, startApp, waitFor } from './lib/app.mjs';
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

test('connections from many addresses stop at the cap the descriptor limit allows: the longest idle make room for new ones', async () => {
  // 1,024 descriptors and no higher hard limit: the cap is a small part of them (102, 90 of them
  // for addresses that hold many).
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
    // At the cap the connection idle the longest was closed for each newcomer, so far more than the
    // cap were served; one that came while none was idle yet was closed at once.
    const served = flood.filter((s) => s.status === 200);
    assert.ok(served.length > 102 * 4, `${served.length} of ${flood.length} served`);
    assert.ok(refused(flood.filter((s) => s.status !== 200)));
    assert.ok(openFds(app.proc.pid).length < 1024);
    assert.ok(keeper.gone, 'the connection idle the longest was closed');
    const open = flood.filter((s) => !s.gone);
    assert.ok(open.length < 102, `${open.length} open`);
    assert.ok(flood.slice(0, -120).every((s) => s.gone), 'the earliest were closed first');
    const lastServed = flood.slice(-60).filter((s) => s.status === 200);
    assert.ok(lastServed.every((s) => !s.gone), 'the latest address keeps every connection it was served on');
    assert.equal(await ask(lastServed.at(-1)), 200);

    await closeAll(app, socks, fdsBefore);
    assert.equal(await health(app), 200);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), []);
    const log = app.log();
    assert.doesNotMatch(log, /Too many open files/);
    assert.equal(log.match(/connection limit (reached|near)/g)?.length, 1, 'one note for many closings');
  } finally {
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});

// Fair shares: hosts holding many connections cannot take every body thread or every connection
// from a host that holds few. The third host is 127.0.0.1, which holds one connection at a time.
const answeredWithin = async (what, ms = 10000) => {
  const t0 = Date.now();
  const r = await Promise.race([what(), sleep(ms).then(() => null)]);
  return { r, ms: Date.now() - t0 };
};

test('two hosts trickling bodies on 64 connections each: a third host uploads at once, the trickles end at the minimum rate', async (t) => {
  const app = await startApp();
  const socks = [];
  let drip;
  try {
    const fdsBefore = await settledFdCount(app.proc.pid);
    const boundary = 'trickle';
    const { head } = formParts(boundary, 'trickle.jpg');
    const trickle = (s) => {
      s.write(`POST /upload?tag=trickle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
        `Content-Length: ${1 << 20}\r\n\r\n`);
      s.write(head);
      s.write('x');
    };
    const opened = Date.now();
    for (const from of ['127.0.0.2', '127.0.0.3']) socks.push(...await openMany(app, from, PER_PEER, trickle));
    drip = setInterval(() => { for (const s of socks) if (!s.gone) s.write('x'); }, 20000);  // a byte every 20 s
    await sleep(1000);  // every body thread they may have is waiting on them

    const data = randomBytes(300000);
    const up = await answeredWithin(() => upload(app.base, { tag: 'third', name: 'third.bin', data }));
    assert.equal(up.r?.status, 200, up.r ? up.r.text : 'no answer: starved');
    assert.equal(sha256(fileOf(app.uploadDir, up.r.json.url)), sha256(data));
    const h = await answeredWithin(() => health(app));
    assert.equal(h.r, 200);
    t.diagnostic(`third host's 300 KB upload answered in ${up.ms} ms, /health in ${h.ms} ms, beside 128 trickling bodies`);
    assert.equal(socks.filter((s) => s.gone).length, 0, 'no trickle ended before its 30 s window');

    // 1 KiB/s over 30 s: every trickle ends long before the stall limit (120 s) would end it.
    await waitFor(() => socks.every((s) => s.gone), 60000, 'every trickling connection to be closed');
    t.diagnostic(`all 128 trickles closed ${Date.now() - opened} ms after they began`);
    clearInterval(drip);
    await closeAll(app, socks, fdsBefore);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), [up.r.json.url.replace(/^\/files\//, '')]);
  } finally {
    clearInterval(drip);
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});

test('130 addresses idling on 64 keep-alive connections each: a third host gets /health and an upload at once', async (t) => {
  // The full cap (8,192 at the usual descriptor limit). Each address sits in a /24 of its own, so
  // no network cap holds them: only the total cap, where the longest idle connections make room.
  const app = await startApp();
  const socks = [];
  try {
    const fdsBefore = await settledFdCount(app.proc.pid);
    const addresses = Array.from({ length: 130 }, (_, i) => `127.0.${10 + i}.1`);
    for (const from of addresses) {
      const held = await openMany(app, from, PER_PEER, askHealth);
      socks.push(...held);
      await waitFor(() => held.every((s) => s.status === 200 || s.gone), 15000, `replies to ${from}`);
    }
    assert.equal(socks.filter((s) => s.status !== 200).length, 0, 'every idle connection was served once');
    const open = socks.filter((s) => !s.gone).length;
    t.diagnostic(`${open} of ${socks.length} idle connections open`);
    assert.ok(open > 7000, `${open} open`);

    const h = await answeredWithin(() => health(app));
    assert.equal(h.r, 200, 'no answer: starved');
    const data = randomBytes(300000);
    const up = await answeredWithin(() => upload(app.base, { tag: 'third', name: 'third.bin', data }));
    assert.equal(up.r?.status, 200, up.r ? up.r.text : 'no answer: starved');
    t.diagnostic(`third host's /health answered in ${h.ms} ms, its 300 KB upload in ${up.ms} ms`);
    // Those idle the longest were closed for them; the latest are still served.
    assert.ok(socks.slice(0, PER_PEER).every((s) => s.gone));
    const last = socks.slice(-PER_PEER);
    assert.ok(last.every((s) => !s.gone));
    assert.equal(await ask(last[0]), 200);

    await closeAll(app, socks, fdsBefore);
    assert.deepEqual(storedFiles(app.uploadDir, LOG_NAME), [up.r.json.url.replace(/^\/files\//, '')]);
    assert.doesNotMatch(app.log(), /Too many open files/);
  } finally {
    for (const s of socks) s.destroy();
    await app.stop();
    app.cleanup();
  }
});
