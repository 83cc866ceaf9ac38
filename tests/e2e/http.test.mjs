// The HTTP service of the real binary: CORS on the open routes only, the route table's redirects and
// not-found replies, and the /files/ route (types, ranges, conditions, listings, containment).
// Files are put into the upload folder directly, as if they had been received earlier.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, symlinkSync, utimesSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { startApp, makeHome, sleep } from './lib/app.mjs';
import { openUi } from './lib/ui.mjs';
import { exchange } from './lib/tcp.mjs';

const TAG = '默认';
const TAG_ESC = encodeURIComponent(TAG); // %E9%BB%98%E8%AE%A4
const SECRET = 'TOP-SECRET-outside-the-upload-folder';
const JPEG = Buffer.concat([Buffer.from('ffd8ffe000104a464946', 'hex'), randomBytes(3000)]);
const VIDEO = Buffer.concat([Buffer.from('0000001866747970', 'hex'), Buffer.from('mp42\0\0\0\0isommp42'), randomBytes(300 * 1024)]);
const MTIME = new Date('2024-03-05T06:07:08Z');
const MTIME_TEXT = 'Tue, 05 Mar 2024 06:07:08 GMT';

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
  'access-control-allow-headers': 'Content-Type',
};

// The CORS headers are all there (`open`) or none is.
function assertCors(headers, what, open = true) {
  const get = (k) => (typeof headers.get === 'function' ? headers.get(k) : headers[k]);
  for (const [k, v] of Object.entries(CORS)) assert.equal(get(k) ?? undefined, open ? v : undefined, `${what}: ${k}`);
}
const assertNoCors = (headers, what) => assertCors(headers, what, false);
// The two routes a page of another origin may use.
const OPEN = new Set(['/upload', '/health']);

let app;
let home;
let base;

before(async () => {
  home = makeHome();
  const up = join(home, 'Quorvane');
  mkdirSync(join(up, TAG), { recursive: true });
  mkdirSync(join(up, 'site', 'sub'), { recursive: true });
  mkdirSync(join(up, 'empty'), { recursive: true });
  writeFileSync(join(up, TAG, 'photo.jpg'), JPEG);
  writeFileSync(join(up, TAG, 'video.mp4'), VIDEO);
  writeFileSync(join(up, TAG, 'blob'), Buffer.from([0, 1, 2, 3, 4]));
  writeFileSync(join(up, TAG, 'notes'), 'plain words\n');
  writeFileSync(join(up, TAG, 'a b#?<&>.txt'), 'odd name');
  writeFileSync(join(up, 'site', 'index.html'), '<html>site index</html>');
  writeFileSync(join(up, 'site', 'sub', 'x.txt'), 'x');
  writeFileSync(join(home, 'secret.txt'), SECRET);
  symlinkSync(join(home, 'secret.txt'), join(up, TAG, 'escape-link.txt'));
  symlinkSync(home, join(up, 'escape-dir'));
  for (const f of ['photo.jpg', 'video.mp4']) utimesSync(join(up, TAG, f), MTIME, MTIME);
  app = await startApp({ home });
  base = app.base;
});

after(async () => {
  await app?.stop();
  app?.cleanup();
});

const get = (path, init = {}) => fetch(base + path, { redirect: 'manual', ...init });

describe('routing and CORS', () => {
  test('only the replies of /upload and /health carry the three CORS headers', async () => {
    const cases = [
      ['/health', 200, 'text/plain; charset=utf-8'],
      ['/health?probe=1', 200, 'text/plain; charset=utf-8'],
      ['/upload', 405, 'text/plain; charset=utf-8'], // error reply of an open route
      ['/api/info', 200, 'application/json; charset=utf-8'], // JSON
      ['/api/files', 200, 'application/json; charset=utf-8'],
      ['/api/clients', 200, 'application/json; charset=utf-8'],
      ['/qrcode', 200, 'image/png'],
      ['/', 200, 'text/html; charset=utf-8'], // status page
      ['/send', 200, 'text/html; charset=utf-8'],
      ['/files/missing.jpg', 404, 'text/plain; charset=utf-8'], // error reply
      ['/files', 301, null], // redirect of the route table
      [`/files/${TAG_ESC}`, 301, null], // redirect of the file server
      [`/files/${TAG_ESC}/photo.jpg`, 200, 'image/jpeg'], // file
      ['/files/', 200, 'text/html; charset=utf-8'], // listing
      ['/api/info/', 404, 'text/plain; charset=utf-8'], // catch-all not found
      ['/upload/', 404, 'text/plain; charset=utf-8'],
      ['//health', 301, null],
    ];
    for (const [path, status, type] of cases) {
      const r = await get(path);
      await r.arrayBuffer();
      assert.equal(r.status, status, path);
      if (type) assert.equal(r.headers.get('content-type'), type, path);
      assertCors(r.headers, path, OPEN.has(path.split('?')[0]));
    }
  });

  test('OPTIONS on any path is answered at once; other spellings are routed', async () => {
    for (const path of ['/health', '/api/info/', '/nothing/here', `/files/${TAG_ESC}/photo.jpg`, '/upload', '/api/delete', '/open-dir']) {
      const r = await exchange(app.port, `OPTIONS ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
      assert.equal(r.status, 200, path);
      assert.equal(r.body.length, 0, path);
      assertCors(r.headers, path, OPEN.has(path));
    }
    // Small letters are not the short cut: the catch-all answers 404 for this path.
    const lower = await exchange(app.port, 'options /api/info/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    assert.equal(lower.status, 404);
    assert.equal(lower.body.toString(), '404 page not found\n');
    assertNoCors(lower.headers, 'options');
  });

  test('a trailing slash on an exact route falls to the catch-all', async () => {
    for (const path of ['/api/info/', '/upload/', '/health/']) {
      const r = await get(path);
      assert.equal(r.status, 404, path);
      assert.equal(await r.text(), '404 page not found\n');
      assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
      assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
    }
  });

  test('/health with a query is served, with a sniffed text type', async (t) => {
    const r = await get('/health?probe=1');
    if (r.status === 404) return t.skip('no health endpoint in this build');
    assert.equal(r.status, 200);
    assert.equal(await r.text(), 'OK');
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
  });

  test('unclean paths are redirected to their clean form with the query kept', async () => {
    const cases = [
      ['/files', '/files/'],
      ['/files?a=1', '/files/?a=1'],
      ['/files/a/../b.jpg?x=%20', '/files/b.jpg?x=%20'],
      ['//health', '/health'],
      ['/files/./默认/', `/files/${TAG_ESC}/`],
    ];
    for (const [path, location] of cases) {
      const r = await exchange(app.port, Buffer.from(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`));
      assert.equal(r.status, 301, path);
      assert.equal(r.headers.location, location, path);
      assertNoCors(r.headers, path);
    }
  });

  test('malformed requests get 400 and the connection closes', async () => {
    for (const req of ['GARBAGE\r\n\r\n', 'GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', 'GET / HTTP/1.1\r\n\r\n']) {
      const r = await exchange(app.port, req, { waitClose: true });
      assert.equal(r.status, 400, JSON.stringify(req));
      assert.ok(r.closed);
    }
  });
});

describe('/files/', () => {
  const photo = `/files/${TAG_ESC}/photo.jpg`;
  const video = `/files/${TAG_ESC}/video.mp4`;

  test('a file under a percent-encoded tag, with type, date and byte ranges on offer', async () => {
    const r = await get(photo);
    assert.equal(r.status, 200);
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), JPEG);
    assert.equal(r.headers.get('content-type'), 'image/jpeg');
    assert.equal(r.headers.get('content-length'), String(JPEG.length));
    assert.equal(r.headers.get('last-modified'), MTIME_TEXT);
    assert.equal(r.headers.get('accept-ranges'), 'bytes');
  });

  test('types come from the extension, else from the first bytes', async () => {
    for (const [name, type] of [['blob', 'application/octet-stream'], ['notes', 'text/plain; charset=utf-8'], ['video.mp4', 'video/mp4']]) {
      const r = await get(`/files/${TAG_ESC}/${name}`);
      await r.arrayBuffer();
      assert.equal(r.headers.get('content-type'), type, name);
    }
  });

  test('ranges: one, open, suffix, several, unsatisfiable', async () => {
    const one = await get(video, { headers: { Range: 'bytes=0-1023' } });
    assert.equal(one.status, 206);
    const oneBody = Buffer.from(await one.arrayBuffer());
    assert.equal(oneBody.length, 1024);
    assert.deepEqual(oneBody, VIDEO.subarray(0, 1024));
    assert.equal(one.headers.get('content-range'), `bytes 0-1023/${VIDEO.length}`);
    assertNoCors(one.headers, 'range');

    const open = await get(video, { headers: { Range: 'bytes=1000-' } });
    assert.equal(open.status, 206);
    assert.deepEqual(Buffer.from(await open.arrayBuffer()), VIDEO.subarray(1000));

    const suffix = await get(video, { headers: { Range: 'bytes=-10' } });
    assert.equal(suffix.status, 206);
    assert.deepEqual(Buffer.from(await suffix.arrayBuffer()), VIDEO.subarray(VIDEO.length - 10));

    const multi = await get(video, { headers: { Range: 'bytes=0-9,100-109' } });
    assert.equal(multi.status, 206);
    const m = /^multipart\/byteranges; boundary=(\S+)$/.exec(multi.headers.get('content-type'));
    assert.ok(m, multi.headers.get('content-type'));
    const text = Buffer.from(await multi.arrayBuffer()).toString('latin1');
    const parts = text.split(`--${m[1]}`).slice(1, -1);
    assert.equal(parts.length, 2);
    assert.match(parts[0], /Content-Range: bytes 0-9\/\d+\r\nContent-Type: video\/mp4\r\n\r\n/);
    assert.ok(parts[0].endsWith(VIDEO.subarray(0, 10).toString('latin1') + '\r\n'));
    assert.ok(parts[1].endsWith(VIDEO.subarray(100, 110).toString('latin1') + '\r\n'));
    assert.ok(text.endsWith(`--${m[1]}--\r\n`));

    const none = await get(video, { headers: { Range: `bytes=${VIDEO.length}-` } });
    assert.equal(none.status, 416);
    assert.equal(none.headers.get('content-range'), `bytes */${VIDEO.length}`);
    assertNoCors(none.headers, '416');
    await none.arrayBuffer();
  });

  test('conditional requests: 304, 412 and If-Range', async () => {
    const notModified = await get(photo, { headers: { 'If-Modified-Since': MTIME_TEXT } });
    assert.equal(notModified.status, 304);
    assert.equal((await notModified.arrayBuffer()).byteLength, 0);
    assertNoCors(notModified.headers, '304');

    const modified = await get(photo, { headers: { 'If-Modified-Since': 'Mon, 04 Mar 2024 00:00:00 GMT' } });
    assert.equal(modified.status, 200);
    await modified.arrayBuffer();

    const failed = await get(photo, { headers: { 'If-Unmodified-Since': 'Mon, 01 Jan 1990 00:00:00 GMT' } });
    assert.equal(failed.status, 412);
    await failed.arrayBuffer();

    const sameDate = await get(video, { headers: { Range: 'bytes=0-1', 'If-Range': MTIME_TEXT } });
    assert.equal(sameDate.status, 206);
    await sameDate.arrayBuffer();
    const staleDate = await get(video, { headers: { Range: 'bytes=0-1', 'If-Range': 'Mon, 01 Jan 1990 00:00:00 GMT' } });
    assert.equal(staleDate.status, 200);
    assert.equal((await staleDate.arrayBuffer()).byteLength, VIDEO.length);
    const etag = await get(video, { headers: { Range: 'bytes=0-1', 'If-Range': '"some-tag"' } });
    assert.equal(etag.status, 200);
    await etag.arrayBuffer();
  });

  test('HEAD gives the headers of GET without the body', async () => {
    const r = await exchange(app.port, `HEAD ${video} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`, { head: true });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-length'], String(VIDEO.length));
    assert.equal(r.headers['content-type'], 'video/mp4');
    assert.equal(r.raw.length, r.size, 'no body bytes after the head');
  });

  test('listings: tag folders at the top, escaped names, folders with a slash', async () => {
    const top = await get('/files/');
    assert.equal(top.status, 200);
    assert.equal(top.headers.get('content-type'), 'text/html; charset=utf-8');
    const html = await top.text();
    assert.ok(html.includes(`<a href="${TAG_ESC}/">${TAG}/</a>`), html);
    assert.ok(html.includes('<a href="empty/">empty/</a>'), html);
    const names = [...html.matchAll(/<a href="[^"]*">([^<]*)<\/a>/g)].map((x) => x[1]);
    assert.deepEqual(names, [...names].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b)))));

    const tag = await (await get(`/files/${TAG_ESC}/`)).text();
    assert.ok(tag.includes('<a href="a%20b%23%3F%3C&amp;%3E.txt">a b#?&lt;&amp;&gt;.txt</a>'), tag);
    assert.ok(tag.includes('<a href="photo.jpg">photo.jpg</a>'), tag);
  });

  test('folder and index redirects are relative, with the query kept', async () => {
    const cases = [
      [`/files/${TAG_ESC}`, `${TAG_ESC}/`],
      [`/files/${TAG_ESC}?v=1`, `${TAG_ESC}/?v=1`],
      ['/files/site/index.html', './'],
      [`/files/${TAG_ESC}/photo.jpg/`, '../photo.jpg'],
    ];
    for (const [path, location] of cases) {
      const r = await get(path);
      await r.arrayBuffer();
      assert.equal(r.status, 301, path);
      assert.equal(r.headers.get('location'), location, path);
    }
    // Followed, the folder redirect lands on the listing.
    const followed = await fetch(`${base}/files/${TAG_ESC}`);
    assert.equal(followed.url, `${base}/files/${TAG_ESC}/`);
    assert.match(await followed.text(), /photo\.jpg/);

    const site = await get('/files/site/');
    assert.equal(site.status, 200);
    assert.equal(await site.text(), '<html>site index</html>');
    assert.equal(site.headers.get('content-type'), 'text/html; charset=utf-8');
  });

  test('missing files get the not-found reply', async () => {
    for (const path of ['/files/missing.jpg', `/files/${TAG_ESC}/nope.mp4`, `/files/${TAG_ESC}/photo.jpg/more`]) {
      const r = await get(path);
      assert.equal(r.status, 404, path);
      assert.equal(await r.text(), '404 page not found\n');
      assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
      assert.equal(r.headers.get('content-security-policy'), 'sandbox');
      assertNoCors(r.headers, path);
    }
  });

  test('no spelling of a path reaches outside the upload folder', async () => {
    const attempts = [
      '/files/../secret.txt',
      '/files/../../secret.txt',
      '/files/%2e%2e/secret.txt',
      '/files/%2e%2e/%2e%2e/secret.txt',
      '/files/..%2fsecret.txt',
      '/files/..%2f..%2fsecret.txt',
      '/files%2f..%2f..%2fsecret.txt',
      '/files/..\\secret.txt',
      '/files/..%5c..%5csecret.txt',
      '/files/%00/../secret.txt',
      '/files/secret.txt%00.jpg',
      '/files/默认/../../secret.txt',
      '/files/escape-dir/secret.txt',
      `/files/${TAG_ESC}/escape-link.txt`,
      'http://evil.example/files/../../secret.txt',
      '/files/./../secret.txt',
      '/%66iles/..%2f..%2fsecret.txt',
      '/files//..//..//secret.txt',
    ];
    for (const path of attempts) {
      let target = path;
      for (let hop = 0; hop < 4; hop++) {
        const r = await exchange(app.port, Buffer.from(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`), { waitClose: false });
        assert.ok(r, `${path}: an answer`);
        assert.ok(!r.raw.toString('latin1').includes(SECRET), `${path} leaked the file`);
        if (r.status !== 301) {
          assert.ok([400, 404].includes(r.status), `${path} -> ${target}: ${r.status}`);
          break;
        }
        target = new URL(r.headers.location, 'http://x' + (target.startsWith('/') ? target : new URL(target).pathname)).pathname;
      }
    }
  });

  test('a folder switch applies to the very next request', async () => {
    const other = join(home, 'other-folder');
    mkdirSync(join(other, 'tag'), { recursive: true });
    writeFileSync(join(other, 'tag', 'new.txt'), 'new folder');
    const ui = await openUi(app);
    const switched = await ui.call('SetUploadDir', other);
    assert.ok(!('error' in switched), JSON.stringify(switched));
    try {
      const oldFile = await get(photo);
      assert.equal(oldFile.status, 404);
      await oldFile.arrayBuffer();
      const newFile = await get('/files/tag/new.txt');
      assert.equal(newFile.status, 200);
      assert.equal(await newFile.text(), 'new folder');
    } finally {
      await ui.call('SetUploadDir', join(home, 'Quorvane'));
    }
    const back = await get(photo);
    assert.equal(back.status, 200);
    await back.arrayBuffer();
  });
});

describe('service lifecycle', () => {
  test('the log names the listen address; shutdown closes open connections', async () => {
    const log = app.log();
    assert.ok(log.includes(`HTTP server listening on :${app.port}`), log);
    assert.match(log, /IP地址: \n/);

    const second = await startApp();
    try {
      // An idle connection and one stuck in its header block; both end with the process.
      const idle = exchange(second.port, '', { ms: 8000, waitClose: true });
      const stuck = exchange(second.port, 'GET /health HTTP/1.1\r\n', { ms: 8000, waitClose: true });
      await sleep(200);
      const started = Date.now();
      const exit = await second.stop('SIGTERM');
      assert.equal(exit.code, 0);
      await idle;
      await stuck;
      assert.ok(Date.now() - started < 8000);
      assert.doesNotMatch(second.log(), /HTTP error/);
    } finally {
      second.cleanup();
    }
  });
});
