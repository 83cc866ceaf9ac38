// The thumbnail service of the real binary: /thumbs/<tag>/<name>?w=N for pictures (JPEG with EXIF
// orientation, PNG with alpha, animated GIF, HEIC) and videos, 404 for the rest; the disk cache
// (no second decode, trimmed to its limit); the same containment and refusals as /files/; the UI
// origin; 503 when the queue is full; the tile picture made ahead when an upload finishes.
// Fixtures are made here with vips, heif-enc and GStreamer.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, symlinkSync, readdirSync, statSync, copyFileSync, existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { startApp, makeHome, waitFor } from './lib/app.mjs';
import { openUi } from './lib/ui.mjs';
import { exchange } from './lib/tcp.mjs';

const TAG = '默认';
const T = encodeURIComponent(TAG);

// Orientation 6 (turn 90° clockwise to show) as the only EXIF field, in a segment right after SOI.
function withOrientation6(jpeg) {
  const tiff = Buffer.from('4d4d002a00000008' + '0001' + '011200030000000100060000' + '00000000', 'hex');
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff]);
  return Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]);
}

// A 1×1 GIF of two frames (red, then green) that loops.
function animatedGif() {
  const frame = (rgbIndex) => Buffer.from(
    `21f904040a0000002c000000000100010000` + `0202${rgbIndex === 0 ? '44' : '4c'}0100`, 'hex');
  return Buffer.concat([
    Buffer.from('47494638396101000100810000', 'hex'), // 1×1, a global table of 4 colours
    Buffer.from('ff000000ff000000ff000000', 'hex'),
    Buffer.from('21ff0b4e45545343415045322e300301000000', 'hex'), // NETSCAPE2.0, loop forever
    frame(0), frame(1), Buffer.from('3b', 'hex'),
  ]);
}

// Width and height of a JPEG (its SOF segment) or a WebP (VP8, VP8L or VP8X).
function dimensions(buf) {
  if (buf[0] === 0xff && buf[1] === 0xd8) {
    for (let i = 2; i + 9 < buf.length;) {
      if (buf[i] !== 0xff) return null;
      const marker = buf[i + 1];
      const len = buf.readUInt16BE(i + 2);
      if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
        return { width: buf.readUInt16BE(i + 7), height: buf.readUInt16BE(i + 5) };
      }
      i += 2 + len;
    }
    return null;
  }
  if (buf.subarray(0, 4).toString('latin1') === 'RIFF' && buf.subarray(8, 12).toString('latin1') === 'WEBP') {
    const kind = buf.subarray(12, 16).toString('latin1');
    if (kind === 'VP8X') return { width: buf.readUIntLE(24, 3) + 1, height: buf.readUIntLE(27, 3) + 1 };
    if (kind === 'VP8 ') return { width: buf.readUInt16LE(26) & 0x3fff, height: buf.readUInt16LE(28) & 0x3fff };
    if (kind === 'VP8L') {
      const b = buf.readUInt32LE(21);
      return { width: (b & 0x3fff) + 1, height: ((b >> 14) & 0x3fff) + 1 };
    }
  }
  return null;
}

function run(cmd, args, cwd) {
  execFileSync(cmd, args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// Every fixture, made once: the names are the stored names in the tag folder.
function makeFixtures(dir) {
  mkdirSync(dir, { recursive: true });
  run('vips', ['zone', 'z.v', '4000', '3000'], dir);
  run('vips', ['linear', 'z.v', 'g.v', '100', '128', '--uchar'], dir);
  run('vips', ['bandjoin', 'g.v g.v g.v', 'rgb.v'], dir);
  run('vips', ['copy', 'rgb.v', 'big.jpg[Q=85]'], dir);
  run('vips', ['resize', 'rgb.v', 'small.png', '0.16'], dir); // 640×480
  run('vips', ['black', 'a.v', '300', '200', '--bands', '4'], dir);
  run('vips', ['linear', 'a.v', 'alpha.png', '1 1 1 1', '200 30 30 128', '--uchar'], dir);
  run('heif-enc', ['-q', '60', '-o', 'photo.heic', 'small.png'], dir);
  run('gst-launch-1.0', ['-q', 'videotestsrc', 'num-buffers=60', 'pattern=ball', '!',
    'video/x-raw,width=320,height=240,framerate=30/1', '!', 'videoconvert', '!', 'avenc_mpeg4', '!', 'mp4mux', '!',
    'filesink', 'location=clip.mp4'], dir);
  const big = readFileSync(join(dir, 'big.jpg'));
  return {
    'turned.jpg': withOrientation6(big),
    'alpha.png': readFileSync(join(dir, 'alpha.png')),
    'anim.gif': animatedGif(),
    'photo.heic': readFileSync(join(dir, 'photo.heic')),
    'clip.mp4': readFileSync(join(dir, 'clip.mp4')),
    'notes.txt': Buffer.from('plain words\n'),
    'cut.jpg': big.subarray(0, 40000),
    'noise.jpg': randomBytes(50000),
    'big.jpg': big,
  };
}

function cacheFiles(home) {
  const dir = join(home, '.cache', 'Quorvane', 'thumbs');
  if (!existsSync(dir)) return new Map();
  return new Map(readdirSync(dir).filter((n) => !n.startsWith('.tmp-')).map((n) => {
    const st = statSync(join(dir, n));
    return [n, { ino: st.ino, mtimeMs: st.mtimeMs, size: st.size }];
  }));
}

let app;
let home;
let up;
let fixtures;
const fixtureDir = join(makeHome('qv-thumb-fixtures-'), 'made');

before(async () => {
  fixtures = makeFixtures(fixtureDir);
  home = makeHome();
  up = join(home, 'Quorvane');
  mkdirSync(join(up, TAG), { recursive: true });
  for (const [name, bytes] of Object.entries(fixtures)) writeFileSync(join(up, TAG, name), bytes);
  writeFileSync(join(home, 'secret.jpg'), fixtures['big.jpg']);
  symlinkSync(join(home, 'secret.jpg'), join(up, TAG, 'link.jpg'));
  symlinkSync(home, join(up, 'outside'));
  mkdirSync(join(up, '.quorvane-tus'), { recursive: true });
  writeFileSync(join(up, '.quorvane-tus', 'staged.jpg'), fixtures['big.jpg']);
  app = await startApp({ home });
});

after(async () => {
  await app?.stop();
  app?.cleanup();
});

describe('thumbnails', () => {
  // First, while no thumbnail has been made: the receiver never maps a decoder; its helpers do, each
  // kind only when needed.
  test('decoders run in helpers: photos map the picture decoders only; the first video brings in its own', async () => {
    const maps = (pid) => readFileSync(`/proc/${pid}/maps`, 'utf8');
    // A thread or a child may end between listing and reading: it has no helper then.
    const readGone = (path) => {
      try {
        return readFileSync(path, 'utf8');
      } catch (e) {
        if (e.code === 'ENOENT' || e.code === 'ESRCH') return '';
        throw e;
      }
    };
    const helpers = () => readdirSync(`/proc/${app.proc.pid}/task`).flatMap((t) =>
      readGone(`/proc/${app.proc.pid}/task/${t}/children`).split(' ').filter(Boolean))
      .map((pid) => ({ pid, argv: readGone(`/proc/${pid}/cmdline`).split('\0') }))
      .filter((h) => h.argv[0].endsWith('quorvane-decode'));
    const helperOf = (family) => helpers().find((h) => h.argv[1] === family);
    assert.equal(helpers().length, 0, 'no helper before the first thumbnail');
    assert.equal((await fetch(`${app.base}/thumbs/${T}/turned.jpg?w=160`)).status, 200);
    const picture = helperOf('picture');
    assert.ok(picture, 'a picture helper stays for the next job');
    assert.match(maps(picture.pid), /quorvane-thumbs\.so/);
    assert.doesNotMatch(maps(picture.pid), /quorvane-video\.so|libavcodec/, 'a photo maps no video codec');
    assert.equal((await fetch(`${app.base}/thumbs/${T}/clip.mp4?w=160`)).status, 200);
    assert.match(maps(helperOf('video').pid), /quorvane-video\.so/);
    assert.doesNotMatch(maps(app.proc.pid), /quorvane-(thumbs|video)\.so|libvips|libavcodec/, 'the receiver decodes nothing');
  });

  test('each kind of file: status, type, width bound and orientation', async () => {
    const cases = [
      // name, w asked, status, type, width, taller than wide
      ['turned.jpg', 320, 200, 'image/jpeg', 320, true],
      ['turned.jpg', 300, 200, 'image/jpeg', 320, true], // rounds up to a made width
      ['big.jpg', 5000, 200, 'image/jpeg', 2048, false],
      ['alpha.png', 320, 200, 'image/webp', 300, false], // never wider than the picture
      ['anim.gif', 160, 200, null, 1, false],
      ['photo.heic', 320, 200, 'image/jpeg', 320, false],
      ['clip.mp4', 160, 200, 'image/jpeg', 160, false],
      ['notes.txt', 320, 404],
      ['cut.jpg', 320, 404],
      ['noise.jpg', 320, 404],
      ['missing.jpg', 320, 404],
    ];
    for (const [name, w, status, type, width, tall] of cases) {
      const r = await fetch(`${app.base}/thumbs/${T}/${name}?w=${w}`);
      const body = Buffer.from(await r.arrayBuffer());
      assert.equal(r.status, status, `${name}?w=${w}`);
      assert.equal(r.headers.get('content-security-policy'), 'sandbox', name);
      assert.equal(r.headers.get('x-content-type-options'), 'nosniff', name);
      if (status !== 200) continue;
      if (type) assert.equal(r.headers.get('content-type'), type, name);
      assert.match(r.headers.get('cache-control') ?? '', /max-age=\d+/, name);
      const d = dimensions(body);
      assert.ok(d, `${name}: a JPEG or WebP`);
      assert.equal(d.width, width, `${name}: width`);
      assert.equal(d.height > d.width, tall, `${name}: ${d.width}×${d.height}`);
      // Metadata stripped: no EXIF segment travels with the thumbnail.
      assert.ok(!body.includes(Buffer.from('Exif\0\0', 'latin1')), `${name}: no EXIF`);
    }
  });

  test('a repeated request comes from the cache: no decode, a 304 for a conditional one', async () => {
    const url = `${app.base}/thumbs/${T}/photo.heic?w=640`;
    const first = await fetch(url);
    assert.equal(first.status, 200);
    const bytes = Buffer.from(await first.arrayBuffer());
    const cached = cacheFiles(home);
    const entry = [...cached].find(([n]) => n.endsWith('-w640.jpg'));
    assert.ok(entry, 'the thumbnail is in the cache folder, outside the upload folder');
    for (let i = 0; i < 3; i++) {
      const again = await fetch(url);
      assert.deepEqual(Buffer.from(await again.arrayBuffer()), bytes);
    }
    assert.deepEqual(cacheFiles(home).get(entry[0]), entry[1], 'the cached file was not made again');
    const lastModified = first.headers.get('last-modified');
    const notModified = await fetch(url, { headers: { 'If-Modified-Since': lastModified } });
    assert.equal(notModified.status, 304);
    // A file that does not decode leaves only an empty marker in the cache folder, which the second
    // request finds.
    const before = new Set(cacheFiles(home).keys());
    assert.equal((await fetch(`${app.base}/thumbs/${T}/cut.jpg?w=640`)).status, 404);
    assert.equal((await fetch(`${app.base}/thumbs/${T}/cut.jpg?w=640`)).status, 404);
    const added = [...cacheFiles(home)].filter(([n]) => !before.has(n));
    assert.equal(added.length, 1);
    assert.match(added[0][0], /-w640\.failed$/);
    assert.equal(added[0][1].size, 0);
  });

  test('containment and refusals as for /files/', async () => {
    const attempts = [
      '/thumbs/../secret.jpg',
      '/thumbs/%2e%2e/secret.jpg',
      '/thumbs/..%2fsecret.jpg',
      '/thumbs%2f..%2fsecret.jpg',
      '/thumbs/..%5csecret.jpg',
      `/thumbs/${T}/../../secret.jpg`,
      '/thumbs/outside/secret.jpg',
      `/thumbs/${T}/link.jpg`,
      '/thumbs/.quorvane-tus/staged.jpg',
      `/thumbs/${encodeURIComponent('Quorvane日志.log')}`,
      `/thumbs/${T}`,
      `/thumbs/${T}/`,
      '/thumbs/secret.jpg%00.jpg',
    ];
    for (const path of attempts) {
      let target = path;
      for (let hop = 0; hop < 4; hop++) {
        const r = await exchange(app.port, Buffer.from(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`));
        assert.ok(r, `${path}: an answer`);
        if (r.status !== 301) {
          assert.ok([400, 404].includes(r.status), `${path} -> ${target}: ${r.status}`);
          break;
        }
        target = new URL(r.headers.location, `http://x${target}`).pathname;
      }
    }
    const foreign = await exchange(app.port, Buffer.from(`GET /thumbs/${T}/big.jpg HTTP/1.1\r\nHost: evil.example\r\n\r\n`));
    assert.equal(foreign.status, 421);
    const post = await fetch(`${app.base}/thumbs/${T}/big.jpg`, { method: 'POST', body: 'x' });
    assert.equal(post.status, 405);
    assert.equal(post.headers.get('access-control-allow-origin'), null, 'no CORS: other sites cannot read them');
  });

  test('the UI origin serves them with its session, and refuses without', async () => {
    const ui = await openUi(app);
    const r = await ui.request(`/thumbs/${T}/big.jpg?w=160`);
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'image/jpeg');
    assert.ok(Number(r.headers['content-length']) > 0);
    const without = await exchange(ui.port, Buffer.from(`GET /thumbs/${T}/big.jpg?w=160 HTTP/1.1\r\nHost: 127.0.0.1:${ui.port}\r\n\r\n`));
    assert.notEqual(without.status, 200);
  });

  test('a finished upload has its tile picture made ahead', async () => {
    const form = new FormData();
    form.append('file', new Blob([fixtures['turned.jpg']]), 'fresh.jpg');
    form.append('tag', 'ahead');
    const res = await fetch(`${app.base}/upload`, { method: 'POST', body: form });
    const { url } = await res.json();
    const stored = statSync(join(up, 'ahead', url.split('/').pop()));
    const key = `${stored.dev.toString(16)}-${stored.ino.toString(16)}-`;
    const made = await waitFor(() => [...cacheFiles(home)].find(([n]) => n.startsWith(key) && n.endsWith('-w320.jpg')),
      20000, 'the tile thumbnail');
    const r = await fetch(`${app.base}${url.replace('/files/', '/thumbs/')}?w=320`);
    assert.equal(r.status, 200);
    assert.deepEqual(cacheFiles(home).get(made[0]), made[1], 'served from what was made ahead');
  });

  test('a full queue answers 503 with Retry-After; the same request later succeeds', async () => {
    const many = 56; // below the 64 connections a peer may hold
    mkdirSync(join(up, 'many'), { recursive: true });
    for (let i = 0; i < many; i++) copyFileSync(join(up, TAG, 'big.jpg'), join(up, 'many', `${i}.jpg`));
    const replies = await Promise.all(Array.from({ length: many }, (_, i) =>
      fetch(`${app.base}/thumbs/many/${i}.jpg?w=160`).then(async (r) => ({ i, status: r.status, retry: r.headers.get('retry-after'), _: await r.arrayBuffer() }))));
    const busy = replies.filter((r) => r.status === 503);
    assert.ok(busy.length > 0, 'some requests found the queue full');
    assert.ok(replies.every((r) => r.status === 200 || r.status === 503), 'made or refused, nothing else');
    for (const r of busy) assert.match(r.retry ?? '', /^\d+$/);
    const later = await fetch(`${app.base}/thumbs/many/${busy[0].i}.jpg?w=160`);
    assert.equal(later.status, 200);
    await later.arrayBuffer();
  });
});

describe('the cache limit', () => {
  test('the cache is trimmed oldest first to its limit', async () => {
    const h = makeHome();
    mkdirSync(join(h, 'Quorvane', 't'), { recursive: true });
    writeFileSync(join(h, 'Quorvane', 't', 'big.jpg'), fixtures['big.jpg']);
    writeFileSync(join(h, 'Quorvane', 't', 'photo.heic'), fixtures['photo.heic']);
    const limit = 64 * 1024;
    const small = await startApp({ home: h, env: { QV_THUMB_CACHE_BYTES: String(limit) } });
    try {
      for (const w of [2048, 1280, 640, 320, 160]) {
        for (const name of ['big.jpg', 'photo.heic']) {
          const r = await fetch(`${small.base}/thumbs/t/${name}?w=${w}`);
          assert.equal(r.status, 200);
          await r.arrayBuffer();
        }
      }
      const files = [...cacheFiles(h)];
      const total = files.reduce((s, [, v]) => s + Math.max(v.size, 512), 0);
      assert.ok(total <= limit, `the cache holds ${total} bytes`);
      assert.ok(files.some(([n]) => n.endsWith('-w160.jpg')), 'the newest are kept');
      assert.ok(!files.some(([n]) => n.endsWith('-w2048.jpg')), 'the oldest went first');
    } finally {
      await small.stop();
      small.cleanup();
    }
  });
});
