// The free-space floor (minFreeMiB), on a small tmpfs of the test's own (a full disk with the floor
// off is in faults.test.mjs): every way in refuses what would cross the floor, before the body when its size is known and while it
// streams otherwise; nothing partial is left under any name, one log line says so, and the service
// goes on serving.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, rmSync, statfsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, startApp, waitFor } from './lib/app.mjs';
import { exchange } from './lib/tcp.mjs';
import { LOG_NAME } from './lib/app.mjs';
import { fileOf, formParts, listFiles, sha256, storedFiles, upload } from './lib/load.mjs';
import { LS_PORT, lsRequest, prepare, uploadPath } from './lib/localsend.mjs';

const MiB = 1 << 20;
const isRoot = process.getuid?.() === 0;
const NO_SPACE_LINE = /磁盘空间不足，拒绝接收: from=127\.0\.0\.1 minFreeMiB=\d+/g;

let home;
let dir;
let app;
const free = () => { const s = statfsSync(dir); return s.bavail * s.bsize; };
const noSpaceLines = () => (app.log().match(NO_SPACE_LINE) ?? []).length;
// Everything below the upload folder but the log: no partial file may hide there either.
const stored = () => storedFiles(dir, LOG_NAME);

// A 48 MiB tmpfs with a floor of 16 MiB.
before(async () => {
  if (!isRoot) return;
  home = makeHome();
  dir = join(home, 'Quorvane');
  mkdirSync(dir);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=48m', 'tmpfs', dir]);
  const configDir = join(home, '.config', 'Quorvane');
  mkdirSync(configDir, { recursive: true });
  writeFileSync(join(configDir, 'config.json'), JSON.stringify({ uploadDir: dir, minFreeMiB: 16 }));
  app = await startApp({ home });
  await waitFor(() => /LocalSend (服务已启动|监听失败|已关闭)/.test(app.log()), 10000, 'the LocalSend line');
});

after(async () => {
  if (app) await app.stop();
  if (dir) execFileSync('umount', ['-l', dir]);
  if (home) rmSync(home, { recursive: true, force: true });
});

// A raw multipart upload of `size` bytes; `chunked` hides its length from the server. `headOnly`
// sends the head alone, asking to go on (as curl does for large bodies): a refusal before the body
// comes without it.
async function rawUpload(size, { chunked = false, tag = 'floor', headOnly = false } = {}) {
  const boundary = 'floor-boundary';
  const { head, tail } = formParts(boundary, 'big.jpg');
  const body = Buffer.concat([head, randomBytes(size), tail]);
  const framing = chunked
    ? Buffer.concat([Buffer.from(body.length.toString(16) + '\r\n'), body, Buffer.from('\r\n0\r\n\r\n')])
    : body;
  const headers = `POST /upload?tag=${tag} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
    `Content-Type: multipart/form-data; boundary=${boundary}\r\n` +
    (chunked ? 'Transfer-Encoding: chunked\r\n' : `Content-Length: ${body.length}\r\n`) +
    (headOnly ? 'Expect: 100-continue\r\n' : '') + '\r\n';
  if (headOnly) return exchange(app.port, headers, { ms: 30000 });
  return exchange(app.port, Buffer.concat([Buffer.from(headers), framing]), { ms: 30000 });
}

test('uploads that would cross the floor are refused with 507 and leave nothing', { skip: !isRoot && 'needs root to mount a tmpfs' }, async () => {
  const room = free() - 16 * MiB;  // what may still be written
  const before = stored();
  const cases = [
    // [what, send, status]
    ['a multipart body whose length is over the room, refused before it is read',
      () => rawUpload(room + MiB, { headOnly: true }), 507],
    ['a chunked body that crosses the floor while it streams',
      () => rawUpload(room + 12 * MiB, { chunked: true }), 507],
    ['a tus upload whose Upload-Length is over the room',
      async () => {
        const r = await fetch(`${app.base}/tus/`, { method: 'POST',
          headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': String(room + MiB) } });
        return { status: r.status, body: Buffer.from(await r.text()) };
      }, 507],
    ['a LocalSend offer whose files together are over the room (the protocol\'s refusal)',
      async () => {
        const r = await prepare({ proto: 'https', host: '127.0.0.1' }, 'floor',
          { a: Buffer.alloc(Math.floor(room / 2)), b: Buffer.alloc(Math.floor(room / 2) + MiB) });
        return { status: r.status, body: Buffer.from(r.body) };
      }, 403],
  ];
  for (const [what, send, status] of cases) {
    const lines = noSpaceLines();
    const r = await send();
    assert.ok(r, `${what}: a reply`);
    assert.equal(r.status, status, what);
    assert.equal(r.body.toString(), 'insufficient storage\n', what);
    assert.deepEqual(stored(), before, `${what}: nothing left in the upload folder`);
    await waitFor(() => noSpaceLines() === lines + 1, 5000, `${what}: one log line`);
    assert.equal((await fetch(`${app.base}/health`)).status, 200, `${what}: still serving`);
  }
  assert.deepEqual(await listFiles(app.base), []);

  // What fits above the floor is received as always, over each way in.
  const data = randomBytes(2 * MiB);
  const ok = await upload(app.base, { tag: 'floor', data });
  assert.equal(ok.status, 200, ok.text);
  assert.equal(sha256(fileOf(dir, ok.json.url)), sha256(data));
  const offer = await prepare({ proto: 'https', host: '127.0.0.1' }, 'floor', { c: data });
  assert.equal(offer.status, 200, offer.body);
  const sent = await lsRequest({ proto: 'https', host: '127.0.0.1', port: LS_PORT,
    path: uploadPath(offer.json.sessionId, 'c', offer.json.files.c), body: data });
  assert.equal(sent.status, 200, sent.body);
});
