// Resumable uploads and skipping received files, against references measured in the same run:
//   - a BIG_MIB (1024) MiB tus upload (tus-js-client, one PATCH)  vs  the multipart /upload of the file
//   - resuming that upload after a cut at 50 %                     vs  the whole tus upload
//   - skipping 100 x 5 MiB files already received (/api/have by size, SHA-256 in a worker thread,
//     /api/have with the digest)                                   vs  sending them with tus
// As the send page does: two files sent at a time; when skipping, six files checked at once and
// three of them hashed, a worker each, so a hash never waits on a reply. Runs alternate,
// ROUNDS (3) times; medians are shown. Prints a table and its ROW lines (bench/table.py); asserts
// nothing. Run through bench/tus.sh (a network namespace of its own).
import { randomBytes } from 'node:crypto';
import { createReadStream, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';
import { startApp } from '../tests/e2e/lib/app.mjs';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const tus = require('tus-js-client');

const BIG_MIB = Number(process.env.BIG_MIB ?? 1024);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const SMALL_N = Number(process.env.SMALL_N ?? 100);
const SMALL_MIB = 5;
// As the send page: files hashed at once (a worker each), and files checked at once.
const HASHING = 3;
const AHEAD = 6;

const work = join(process.env.BENCH_DIR ?? '/var/tmp', `qv-tus-bench-${process.pid}`);
mkdirSync(work, { recursive: true });
const app = await startApp({ home: join(work, 'home') });
const base = app.base;
const cleanup = async () => { await app.stop(); rmSync(work, { recursive: true, force: true }); };
process.on('SIGINT', async () => { await cleanup(); process.exit(130); });

const now = () => performance.now() / 1000;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const clearReceived = () => {
  for (const tag of ['big', 'multi', 'resume']) rmSync(join(app.uploadDir, tag), { recursive: true, force: true });
};

function tusSend(path, { endpoint = `${base}/tus/`, uploadUrl, tag = 'big', name = 'big.bin' } = {}) {
  return new Promise((resolve, reject) => {
    const u = new tus.Upload(createReadStream(path), {
      endpoint, uploadUrl, metadata: { filename: name, tag }, retryDelays: [], storeFingerprintForResuming: false,
      chunkSize: Infinity, onError: reject, onSuccess: () => resolve(u.url),
    });
    u.start();
  });
}

// The multipart form written straight onto one request, streaming the file as tus-js-client does
// (fetch's FormData is several times slower than either, which would flatter tus).
function multipartSend(path, size, tag) {
  const boundary = '----qvbench' + randomBytes(8).toString('hex');
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n');
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  return new Promise((resolve, reject) => {
    const req = request(`${base}/upload?tag=${tag}`, { method: 'POST', headers: {
      'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': head.length + size + tail.length } });
    req.on('response', (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`upload: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.write(head);
    const file = createReadStream(path);
    file.pipe(req, { end: false });
    file.on('end', () => req.end(tail));
  });
}

// A PATCH of the first `bytes` of the file: what a cut transfer left on the server.
async function halfUpload(path, size, bytes) {
  const created = await fetch(`${base}/tus/`, { method: 'POST', headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': String(size), 'Upload-Metadata': `filename ${Buffer.from('half.bin').toString('base64')},tag ${Buffer.from('resume').toString('base64')}` } });
  const url = new URL(created.headers.get('location'), base).href;
  await new Promise((resolve, reject) => {
    const req = request(url, { method: 'PATCH', headers: { 'Tus-Resumable': '1.0.0', 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream', 'Content-Length': bytes } });
    req.on('response', (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    createReadStream(path, { end: bytes - 1 }).pipe(req);
  });
  return url;
}

// `fn` over the items, `lanes` at a time.
async function atATime(lanes, items, fn) {
  let next = 0;
  const lane = async () => { while (next < items.length) await fn(items[next++]); };
  await Promise.all(Array.from({ length: lanes }, lane));
}

// A worker that hashes the files it is given, one at a time, reading each through one buffer it
// keeps (a fresh buffer per read costs more in page faults than the hashing): the page hashes in a
// Web Worker, so two files at a time use two cores.
const hashSource = `
const { parentPort } = require('node:worker_threads');
const { createHash } = require('node:crypto');
const { closeSync, openSync, readSync } = require('node:fs');
const buf = Buffer.allocUnsafe(1 << 20);
parentPort.on('message', (path) => {
  let fd;
  try {
    fd = openSync(path, 'r');
    const h = createHash('sha256');
    for (let n; (n = readSync(fd, buf, 0, buf.length, null)) > 0;) h.update(buf.subarray(0, n));
    parentPort.postMessage(h.digest('hex'));
  } catch (e) {
    parentPort.postMessage({ error: e.message });
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
});`;
const hashers = Array.from({ length: HASHING }, () => new Worker(hashSource, { eval: true }));
const idle = [...hashers];
const waitingForWorker = [];
async function hashFile(path) {
  if (!idle.length) await new Promise((resolve) => waitingForWorker.push(resolve));
  const w = idle.pop();
  try {
    return await new Promise((resolve, reject) => {
      w.once('message', (m) => (typeof m === 'string' ? resolve(m) : reject(new Error(m.error))));
      w.postMessage(path);
    });
  } finally {
    idle.push(w);
    waitingForWorker.shift()?.();
  }
}

// GET of a JSON reply over a kept-alive connection (a browser keeps its connections too; Node's
// fetch costs milliseconds a request by itself, more than the server's answer).
const keepAlive = new Agent({ keepAlive: true, maxSockets: AHEAD });
function getJSON(path) {
  return new Promise((resolve, reject) => {
    request(`${base}${path}`, { agent: keepAlive }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(Buffer.concat(parts).toString()));
        } catch (e) {
          reject(e);
        }
      });
    }).on('error', reject).end();
  });
}

async function skipAll(files, tag) {
  let skipped = 0;
  await atATime(AHEAD, files, async (f) => {
    const size = SMALL_MIB << 20;
    const { candidates } = await getJSON(`/api/have?size=${size}&tag=${tag}`);
    if (candidates === 0) return;
    const digest = await hashFile(f);
    const { url } = await getJSON(`/api/have?size=${size}&tag=${tag}&sha256=${digest}`);
    if (url) skipped++;
  });
  return skipped;
}

// ---- data ----
const big = join(work, 'big.bin');
{
  const chunk = randomBytes(1 << 20);
  const fd = [];
  for (let i = 0; i < BIG_MIB; i++) { chunk[0] = i & 0xff; chunk[1] = i >> 8; fd.push(Buffer.from(chunk)); if (fd.length === 64 || i === BIG_MIB - 1) { writeFileSync(big, Buffer.concat(fd), { flag: 'a' }); fd.length = 0; } }
}
const bigSize = BIG_MIB << 20;
const smallDir = join(work, 'small');
mkdirSync(smallDir);
const smalls = [];
for (let i = 0; i < SMALL_N; i++) {
  const p = join(smallDir, `${i}.bin`);
  writeFileSync(p, randomBytes(SMALL_MIB << 20));
  smalls.push(p);
}
console.log(`work folder: ${work}, ${BIG_MIB} MiB, ${SMALL_N} x ${SMALL_MIB} MiB, ${ROUNDS} rounds, load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);

const t = { tus: [], multi: [], resume: [], send: [], skip: [] };
let skippedLast = 0;
for (let round = 0; round < ROUNDS; round++) {
  let s = now(); await tusSend(big); t.tus.push(now() - s);
  clearReceived();
  s = now(); await multipartSend(big, bigSize, 'multi'); t.multi.push(now() - s);
  clearReceived();
  const url = await halfUpload(big, bigSize, Math.floor(bigSize / 2));
  s = now(); await tusSend(big, { uploadUrl: url, endpoint: undefined, tag: 'resume' }); t.resume.push(now() - s);
  clearReceived();

  const tag = `album${round}`;
  s = now();
  await atATime(2, smalls, (f) => tusSend(f, { tag, name: 'photo.bin' }));
  t.send.push(now() - s);
  s = now(); skippedLast = await skipAll(smalls, tag); t.skip.push(now() - s);
  rmSync(join(app.uploadDir, tag), { recursive: true, force: true });
  console.log(`round ${round + 1}: tus ${t.tus[round].toFixed(2)} s, multipart ${t.multi[round].toFixed(2)} s, resume ${t.resume[round].toFixed(2)} s, send ${t.send[round].toFixed(2)} s, skip ${t.skip[round].toFixed(2)} s (${skippedLast} skipped)`);
}

const rows = [
  ['1 GiB tus vs multipart (throughput)', median(t.multi) / median(t.tus), `${median(t.tus).toFixed(2)} s`, `${median(t.multi).toFixed(2)} s`, '>= 0.95', (r) => r >= 0.95],
  ['resume after a cut at 50 % vs whole', median(t.resume) / median(t.tus), `${median(t.resume).toFixed(2)} s`, `${median(t.tus).toFixed(2)} s`, '<= 0.55', (r) => r <= 0.55],
  [`skip ${SMALL_N} x ${SMALL_MIB} MiB vs send`, median(t.skip) / median(t.send), `${median(t.skip).toFixed(2)} s`, `${median(t.send).toFixed(2)} s`, '<= 0.2', (r) => r <= 0.2],
];
console.log('\n| figure | ours | reference | ratio | target | held |\n|---|---|---|---|---|---|');
for (const [name, ratio, ours, ref, target, held] of rows) {
  console.log(`| ${name} | ${ours} | ${ref} | ${ratio.toFixed(2)} | ${target} | ${held(ratio) ? 'yes' : 'no'} |`);
}
for (const [name, ratio, ours, ref, target, held] of rows) {
  console.log(['ROW', name, ours, ref, ratio.toFixed(2), target, held(ratio) ? 'yes' : 'no'].join('\t'));
}
if (skippedLast !== SMALL_N) console.log(`note: the last skip round skipped ${skippedLast} of ${SMALL_N}`);
keepAlive.destroy();
await Promise.all(hashers.map((w) => w.terminate()));
await cleanup();
