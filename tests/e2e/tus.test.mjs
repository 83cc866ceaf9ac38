// Resumable uploads at /tus/ with the real tus client (tus-js-client's Node build) against the
// binary, and /api/have: cut and resumed transfers, a kill -9 in the middle, termination, expiry,
// refusals, and the staging folder staying out of sight.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { Readable } from 'node:stream';
import { join } from 'node:path';
import tus from 'tus-js-client';
import { startApp, makeHome, waitFor, sleep } from './lib/app.mjs';
import { openUi, rawRequest } from './lib/ui.mjs';

const STAGING = '.quorvane-tus';
const sha = (b) => createHash('sha256').update(b).digest('hex');
const b64 = (s) => Buffer.from(s).toString('base64');

const apps = [];
async function start(opts = {}) {
  const app = await startApp(opts);
  apps.push(app);
  return app;
}
after(async () => {
  for (const app of apps) { await app.stop('SIGKILL'); app.cleanup(); }
});

// One upload with tus-js-client; resolves to the upload's URL once the client reports success.
function send(data, { endpoint, uploadUrl, metadata = { filename: 'clip.bin' }, retryDelays = [0, 100, 200], onProgress } = {}) {
  return new Promise((resolve, reject) => {
    const upload = new tus.Upload(data, {
      endpoint, uploadUrl, metadata, retryDelays, onProgress,
      storeFingerprintForResuming: false,
      onError: reject,
      onSuccess: () => resolve(upload.url),
    });
    upload.start();
  });
}

function stagingFiles(app, dir = app.uploadDir) {
  const d = join(dir, STAGING);
  return existsSync(d) ? readdirSync(d).sort() : [];
}

function storedFiles(dir, tag = '默认') {
  const d = join(dir, tag);
  return existsSync(d) ? readdirSync(d).map((n) => readFileSync(join(d, n))) : [];
}

// A forwarding proxy on loopback that counts the bytes each connection sends to the server and
// can cut (or hold) the first connection that passes `at` bytes.
async function proxyTo(port) {
  const state = { forwarded: 0, requests: [], cutAt: Infinity, hold: false, cut: false, sockets: new Set() };
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    state.sockets.add(client);
    state.sockets.add(upstream);
    let sent = 0;
    client.on('data', (chunk) => {
      const head = /^(HEAD|PATCH|POST|DELETE|OPTIONS|GET) [^\r]*\r\n[\s\S]*?\r\n\r\n/.exec(chunk.toString('latin1'));
      if (head) state.requests.push(head[0]);
      if (state.cut || (state.hold && state.held)) return;  // dropped: the connection is being cut or held
      let part = chunk;
      if (sent + chunk.length > state.cutAt) {
        part = chunk.subarray(0, state.cutAt - sent);
        state.cutAt = Infinity;
        if (state.hold) state.held = true; else state.cut = true;
      }
      sent += part.length;
      state.forwarded += part.length;
      upstream.write(part);
      if (state.cut) {
        // Let the bytes reach the server, then end both sides as a dropped network would.
        upstream.end(() => { upstream.destroy(); client.destroy(); state.cut = false; });
      }
    });
    upstream.on('data', (d) => client.write(d));
    const close = () => { client.destroy(); upstream.destroy(); };
    client.on('error', close);
    upstream.on('error', close);
    client.on('close', () => upstream.end());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.url = `http://127.0.0.1:${server.address().port}/tus/`;
  state.close = () => { for (const s of state.sockets) s.destroy(); server.close(); };
  return state;
}

function tusRequest(app, method, path, headers = {}, body) {
  return rawRequest({ port: app.port, method, path, headers: { 'Tus-Resumable': '1.0.0', ...headers }, body });
}

describe('tus uploads', () => {
  let app;
  before(async () => { app = await start(); });

  test('create and upload in one go, stored like a multipart upload', async () => {
    const data = randomBytes(3 * 1024 * 1024 + 17);
    const url = await send(data, { endpoint: `${app.base}/tus/`, metadata: { filename: 'dir\\Video One.MP4', tag: ' 旅行 ' } });
    assert.match(url, /\/tus\/[0-9a-f]{32}$/);
    const [rec] = JSON.parse((await rawRequest({ port: app.port, path: '/api/files' })).body);
    assert.equal(rec.originalName, 'Video One.MP4');
    assert.equal(rec.tag, '旅行');
    assert.equal(rec.size, data.length);
    assert.equal(rec.isVideo, true);
    assert.match(rec.filename, /^\d+\.mp4$/);
    assert.equal(sha(readFileSync(join(app.uploadDir, '旅行', rec.filename))), sha(data));
    assert.match(app.log(), new RegExp(`收到文件: tag=旅行 name=Video One.MP4 size=${data.length}`));
    assert.deepEqual(stagingFiles(app), []);
    // A HEAD after the end (a final reply that got lost) says it is complete, and where it went.
    const head = await tusRequest(app, 'HEAD', new URL(url).pathname);
    assert.equal(head.status, 200);
    assert.equal(head.headers['upload-offset'], String(data.length));
    assert.equal(decodeURIComponent(head.headers['x-quorvane-url']), rec.url);
  });

  test('a cut transfer resumes from the server offset and sends only the rest', async () => {
    const data = randomBytes(8 * 1024 * 1024);
    const proxy = await proxyTo(app.port);
    proxy.cutAt = 3 * 1024 * 1024;
    try {
      await send(data, { endpoint: proxy.url, metadata: { filename: 'cut.bin', tag: 'cut' }, retryDelays: [200, 500, 1000] });
    } finally { proxy.close(); }
    const patches = proxy.requests.filter((r) => r.startsWith('PATCH'));
    assert.ok(patches.length >= 2, proxy.requests.join('\n---\n'));
    const resumedAt = Number(/Upload-Offset: (\d+)/i.exec(patches.at(-1))[1]);
    assert.ok(resumedAt > 0 && resumedAt <= 3 * 1024 * 1024, `resumed at ${resumedAt}`);
    // The resumed PATCH carried the rest only.
    assert.equal(Number(/Content-Length: (\d+)/i.exec(patches.at(-1))[1]), data.length - resumedAt);
    const stored = storedFiles(app.uploadDir, 'cut');
    assert.equal(stored.length, 1);
    assert.equal(sha(stored[0]), sha(data));
  });

  test('termination removes the staged bytes', async () => {
    const created = await tusRequest(app, 'POST', '/tus/', { 'Upload-Length': '1000', 'Upload-Metadata': `filename ${b64('x.bin')}` });
    assert.equal(created.status, 201);
    const path = created.headers.location;
    const patched = await tusRequest(app, 'PATCH', path, { 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' }, Buffer.alloc(400, 1));
    assert.equal(patched.status, 204);
    assert.equal(stagingFiles(app).length, 2);
    assert.equal((await tusRequest(app, 'DELETE', path)).status, 204);
    assert.deepEqual(stagingFiles(app), []);
    assert.equal((await tusRequest(app, 'HEAD', path)).status, 404);
  });

  test('an upload larger than the free space is refused at creation', async () => {
    const opts = await rawRequest({ port: app.port, method: 'OPTIONS', path: '/tus/' });
    assert.equal(opts.status, 204);
    assert.equal(opts.headers['tus-version'], '1.0.0');
    assert.equal(opts.headers['tus-extension'], 'creation,creation-with-upload,termination,expiration');
    const free = Number(opts.headers['tus-max-size']);
    assert.ok(free > 0);
    const r = await tusRequest(app, 'POST', '/tus/', { 'Upload-Length': String(free * 2) });
    assert.equal(r.status, 413);
    assert.match(r.body, /exceeds the free space of \d+ bytes/);
    // The real client is told so too, before it sends a byte.
    const refused = new Promise((resolve, reject) => {
      new tus.Upload(Readable.from([Buffer.alloc(10)]), {
        endpoint: `${app.base}/tus/`, uploadSize: free * 2, chunkSize: 1024, retryDelays: [],
        storeFingerprintForResuming: false, onError: resolve, onSuccess: () => reject(new Error('accepted')),
      }).start();
    });
    assert.match(String(await refused), /response code: 413.*exceeds the free space/s);
  });

  test('unfinished uploads reserve nothing they have not received: two near the free space are both created', async () => {
    const free = Number((await rawRequest({ port: app.port, method: 'OPTIONS', path: '/tus/' })).headers['tus-max-size']);
    const length = free - 512 * 1024 * 1024 - 64 * 1024 * 1024;  // above the default floor, with room to spare
    if (length <= 0) return;  // too little disk here to tell
    const paths = [];
    for (let i = 0; i < 2; i++) {
      const r = await tusRequest(app, 'POST', '/tus/', { 'Upload-Length': String(length) });
      assert.equal(r.status, 201, `creation ${i + 1}: ${r.body}`);
      paths.push(r.headers.location);
    }
    for (const path of paths) assert.equal((await tusRequest(app, 'DELETE', path)).status, 204);
  });

  test('malformed requests get the protocol\'s statuses', async () => {
    const created = await tusRequest(app, 'POST', '/tus/', { 'Upload-Length': '10' });
    const path = created.headers.location;
    const stream = { 'Content-Type': 'application/offset+octet-stream' };
    const cases = [
      ['no Tus-Resumable', 'POST', '/tus/', { 'Tus-Resumable': undefined, 'Upload-Length': '5' }, undefined, 412],
      ['other Tus-Resumable', 'HEAD', path, { 'Tus-Resumable': '0.2.2' }, undefined, 412],
      ['no Upload-Length', 'POST', '/tus/', {}, undefined, 400],
      ['negative Upload-Length', 'POST', '/tus/', { 'Upload-Length': '-1' }, undefined, 400],
      ['deferred length', 'POST', '/tus/', { 'Upload-Defer-Length': '1' }, undefined, 400],
      ['metadata not base64', 'POST', '/tus/', { 'Upload-Length': '5', 'Upload-Metadata': 'filename a*b' }, undefined, 400],
      ['metadata key twice', 'POST', '/tus/', { 'Upload-Length': '5', 'Upload-Metadata': `filename ${b64('a')},filename ${b64('b')}` }, undefined, 400],
      ['metadata over 4 KiB', 'POST', '/tus/', { 'Upload-Length': '5', 'Upload-Metadata': `tag ${b64('t'.repeat(3100))}` }, undefined, 400],
      ['file name over 1 KiB', 'POST', '/tus/', { 'Upload-Length': '5', 'Upload-Metadata': `filename ${b64('n'.repeat(1100))}` }, undefined, 400],
      ['creation data of another type', 'POST', '/tus/', { 'Upload-Length': '5', 'Content-Type': 'text/plain' }, 'abcde', 415],
      ['PATCH of another type', 'PATCH', path, { 'Upload-Offset': '0', 'Content-Type': 'application/octet-stream' }, 'abc', 415],
      ['PATCH without offset', 'PATCH', path, stream, 'abc', 400],
      ['offset mismatch', 'PATCH', path, { ...stream, 'Upload-Offset': '3' }, 'abc', 409],
      ['past Upload-Length', 'PATCH', path, { ...stream, 'Upload-Offset': '0' }, 'x'.repeat(11), 413],
      ['unknown id', 'HEAD', `/tus/${'0'.repeat(32)}`, {}, undefined, 404],
      ['not an id', 'PATCH', '/tus/upload.part', { ...stream, 'Upload-Offset': '0' }, 'a', 404],
      ['GET an upload', 'GET', path, {}, undefined, 405],
      ['method override', 'POST', path, { ...stream, 'Upload-Offset': '0', 'X-HTTP-Method-Override': 'PATCH' }, 'abcd', 204],
    ];
    for (const [what, method, p, headers, body, status] of cases) {
      const h = { 'Tus-Resumable': '1.0.0', ...headers };
      for (const k of Object.keys(h)) if (h[k] === undefined) delete h[k];
      const r = await rawRequest({ port: app.port, method, path: p, headers: h, body });
      assert.equal(r.status, status, `${what}: ${r.status} ${r.body}`);
      if (status === 412) assert.equal(r.headers['tus-version'], '1.0.0', what);
    }
    const head = await tusRequest(app, 'HEAD', path);
    assert.equal(head.headers['upload-offset'], '4');  // only the overridden PATCH wrote
  });

  test('staging stays out of /files/, /api/files and a rescan', async () => {
    const created = await tusRequest(app, 'POST', '/tus/', { 'Upload-Length': '100', 'Upload-Metadata': `filename ${b64('hidden.txt')}` });
    const id = created.headers.location.split('/').pop();
    await tusRequest(app, 'PATCH', created.headers.location, { 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' }, 'secret');
    assert.ok(stagingFiles(app).includes(`${id}.part`));
    const listing = await rawRequest({ port: app.port, path: '/files/' });
    assert.equal(listing.status, 200);
    assert.ok(!listing.body.includes(STAGING));
    for (const p of [`/files/${STAGING}/`, `/files/${STAGING}/${id}.part`, `/files/${STAGING}/${id}.info`]) {
      assert.equal((await rawRequest({ port: app.port, path: p })).status, 404, p);
    }
    // A multipart upload cannot pick the staging folder as its tag either.
    const form = new FormData();
    form.append('file', new Blob(['x']), 'x.txt');
    const up = await fetch(`${app.base}/upload?tag=${STAGING}`, { method: 'POST', body: form });
    assert.equal((await up.json()).tag, '默认');
    const ui = await openUi(app);
    assert.deepEqual(await ui.call('SetUploadDir', app.uploadDir), { ok: null });  // rescans
    const files = JSON.parse((await rawRequest({ port: app.port, path: '/api/files' })).body);
    assert.ok(files.length > 0);
    assert.ok(files.every((f) => !f.url.includes(STAGING) && f.originalName !== 'hidden.txt'), JSON.stringify(files));
  });

  test('an upload finishing after a folder switch is stored in its folder but listed nowhere', async () => {
    const ui = await openUi(app);
    const first = app.uploadDir;
    const created = await tusRequest(app, 'POST', '/tus/', { 'Upload-Length': '6', 'Upload-Metadata': `filename ${b64('late.txt')},tag ${b64('late')}` });
    const path = created.headers.location;
    await tusRequest(app, 'PATCH', path, { 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' }, 'abc');
    const other = join(app.home, 'other');
    assert.deepEqual(await ui.call('SetUploadDir', other), { ok: null });
    try {
      const done = await tusRequest(app, 'PATCH', path, { 'Upload-Offset': '3', 'Content-Type': 'application/offset+octet-stream' }, 'def');
      assert.equal(done.status, 204);
      assert.deepEqual(storedFiles(first, 'late').map(String), ['abcdef']);
      assert.ok(!existsSync(join(other, 'late')));
      const files = JSON.parse((await rawRequest({ port: app.port, path: '/api/files' })).body);
      assert.ok(files.every((f) => f.originalName !== 'late.txt'));
    } finally {
      assert.deepEqual(await ui.call('SetUploadDir', first), { ok: null });
    }
  });
});

describe('tus across a kill -9 and expiry', () => {
  test('after a kill -9 and a restart the client resumes from the offset on disk', async () => {
    const home = makeHome();
    let app = await start({ home });
    const data = randomBytes(6 * 1024 * 1024);
    const proxy = await proxyTo(app.port);
    proxy.hold = true;  // the connection stays open, silent, past this byte
    proxy.cutAt = 2 * 1024 * 1024;
    const first = new tus.Upload(data, {
      endpoint: proxy.url, metadata: { filename: 'killed.bin' }, retryDelays: null, storeFingerprintForResuming: false,
      onError: () => {}, onSuccess: () => {},
    });
    first.start();
    const part = await waitFor(() => {
      const f = stagingFiles(app).find((n) => n.endsWith('.part'));
      return f && statSync(join(app.uploadDir, STAGING, f)).size > 1024 * 1024 ? f : null;
    }, 20000, 'bytes in the staging folder');
    await sleep(300);  // let what the proxy forwarded settle on the server
    await app.stop('SIGKILL');
    first.abort();
    proxy.close();

    app = await start({ home });
    const id = part.replace('.part', '');
    const onDisk = statSync(join(app.uploadDir, STAGING, part)).size;
    const head = await tusRequest(app, 'HEAD', `/tus/${id}`);
    assert.equal(head.status, 200);
    assert.equal(head.headers['upload-offset'], String(onDisk));
    const proxy2 = await proxyTo(app.port);
    try {
      await send(data, { uploadUrl: `${proxy2.url}${id}` });
    } finally { proxy2.close(); }
    assert.ok(proxy2.forwarded < data.length - onDisk + 64 * 1024, `${proxy2.forwarded} bytes after the restart`);
    const stored = storedFiles(app.uploadDir);
    assert.equal(stored.length, 1);
    assert.equal(sha(stored[0]), sha(data));
    assert.deepEqual(stagingFiles(app), []);
  });

  test('an unfinished upload expires after its last byte', async () => {
    const app = await start({ env: { QV_TUS_EXPIRY_SECONDS: '2' } });
    const created = await tusRequest(app, 'POST', '/tus/', { 'Upload-Length': '10' });
    const path = created.headers.location;
    const expires = Date.parse(created.headers['upload-expires']);
    assert.ok(expires - Date.now() < 5000, created.headers['upload-expires']);
    await tusRequest(app, 'PATCH', path, { 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' }, 'abc');
    assert.equal(stagingFiles(app).length, 2);
    await waitFor(() => stagingFiles(app).length === 0, 15000, 'the sweep');
    assert.equal((await tusRequest(app, 'HEAD', path)).status, 410);
  });
});

describe('/api/have', () => {
  let app;
  before(async () => { app = await start(); });

  test('answers by size, then by digest', async () => {
    const have = async (q, headers = {}) => {
      const r = await rawRequest({ port: app.port, path: `/api/have?${q}`, headers });
      return { status: r.status, body: r.status === 200 ? JSON.parse(r.body) : r.body };
    };
    const sent = randomBytes(5000);
    const form = new FormData();
    form.append('file', new Blob([sent]), 'a.bin');
    const { url } = await (await fetch(`${app.base}/upload?tag=album`, { method: 'POST', body: form })).json();
    // A file placed by hand: never hashed while received, so hashed on demand.
    const placed = randomBytes(5000);
    writeFileSync(join(app.uploadDir, 'album', 'placed.bin'), placed);
    mkdirSync(join(app.uploadDir, '默认'), { recursive: true });

    assert.deepEqual(await have('size=4999&tag=album'), { status: 200, body: { candidates: 0 } });
    assert.deepEqual(await have(`size=4999&tag=album&sha256=${sha(sent)}`), { status: 200, body: { url: null } });
    assert.deepEqual(await have('size=5000&tag=album'), { status: 200, body: { candidates: 2 } });
    assert.deepEqual(await have('size=5000'), { status: 200, body: { candidates: 0 } });  // "" is 默认
    assert.deepEqual(await have(`size=5000&tag=album&sha256=${sha(sent)}`), { status: 200, body: { url } });
    assert.deepEqual(await have(`size=5000&tag=album&sha256=${sha(placed).toUpperCase()}`),
      { status: 200, body: { url: '/files/album/placed.bin' } });
    assert.deepEqual(await have(`size=5000&tag=album&sha256=${sha(randomBytes(5000))}`), { status: 200, body: { url: null } });
    // Rewritten in place with other bytes of the same size: the old digest is not used.
    writeFileSync(join(app.uploadDir, 'album', 'placed.bin'), sent);
    assert.deepEqual(await have(`size=5000&tag=album&sha256=${sha(placed)}`), { status: 200, body: { url: null } });

    for (const q of ['', 'size=', 'size=-1', 'size=abc', 'size=1&size=2', 'size=5000&sha256=abc', `size=5000&sha256=${'g'.repeat(64)}`, 'size=5%zz']) {
      assert.equal((await have(q)).status, 400, q);
    }
    const cross = await have('size=5000&tag=album', { Origin: 'http://evil.example' });
    assert.equal(cross.status, 403);
    assert.equal(cross.body.includes('candidates'), false);
  });
});
