// POST /upload against the real binary, from curl, Node's fetch + FormData and hand-made bodies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createWriteStream, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, waitFor, LOG_NAME } from './lib/app.mjs';
import { parseResponse } from './lib/tcp.mjs';

const UMASK = 0o007;  // the server's umask: stored files must come out 0666 & ~umask = 0660
const KEYS = ['filename', 'size', 'success', 'tag', 'url'];
const NOT_MULTIPART = "parse form failed: request Content-Type isn't multipart/form-data\n";

let app;
let work;  // the client's side: files to send

before(async () => {
  const old = process.umask(UMASK);
  try {
    app = await startApp();
  } finally {
    process.umask(old);
  }
  work = join(app.home, 'client');
  mkdirSync(work);
});

after(async () => {
  await app.stop();
  app.cleanup();
});

function clientFile(name, data) {
  const p = join(work, name);
  writeFileSync(p, data);
  return p;
}

// curl with the given arguments against `path`; resolves {status, text}.
function curl(path, args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', ...args, app.base + path],
      { encoding: 'buffer', maxBuffer: 1 << 20 }, (err, stdout) => {
        if (err) return reject(err);
        const text = stdout.toString('utf8');
        const cut = text.lastIndexOf('\n');
        resolve({ status: Number(text.slice(cut + 1)), text: text.slice(0, cut) });
      });
  });
}

async function fetchReply(path, init) {
  const res = await fetch(app.base + path, init);
  return { status: res.status, text: await res.text() };
}

function formOf(fields) {
  const fd = new FormData();
  for (const [name, value, filename] of fields) {
    if (filename === undefined) fd.append(name, value);
    else fd.append(name, new Blob([value]), filename);
  }
  return fd;
}

// A body written by hand, for what neither client sends (RFC 2231 names, IE's bare backslashes).
function rawForm(parts, boundary = 'hand-made-7e1') {
  const chunks = [];
  for (const p of parts) {
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: ${p.disposition}\r\n\r\n`, 'utf8'), Buffer.from(p.data), Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), type: `multipart/form-data; boundary=${boundary}` };
}

const listFiles = async () => (await fetchReply('/api/files')).text;

// Every entry in the upload folder but the log, relative.
function folderEntries() {
  return readdirSync(app.uploadDir, { recursive: true }).filter((e) => e !== LOG_NAME).sort();
}

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('\r\n--not-a-boundary\r\n'), randomBytes(4096)]);
const PNG = Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), randomBytes(1000)]);
const MOV = randomBytes(3000);

// Each case sends one upload; `want` is what must be stored.
const accepted = [
  {
    what: 'curl, file part',
    send: () => curl('/upload', ['-F', `file=@${clientFile('a.jpg', JPEG)}`]),
    want: { data: JPEG, tag: '默认', original: 'a.jpg', ext: '.jpg', video: false },
  },
  {
    what: 'fetch, photo part alone',
    send: () => fetchReply('/upload', { method: 'POST', body: formOf([['photo', PNG, 'p.png']]) }),
    want: { data: PNG, tag: '默认', original: 'p.png', ext: '.png', video: false },
  },
  {
    what: 'curl, photo then file: the file wins',
    send: () => curl('/upload', ['-F', `photo=@${clientFile('p.png', PNG)}`, '-F', `file=@${clientFile('clip.MOV', MOV)}`]),
    want: { data: MOV, tag: '默认', original: 'clip.MOV', ext: '.mov', video: true },
  },
  {
    what: 'fetch, tag in the body',
    send: () => fetchReply('/upload', { method: 'POST', body: formOf([['tag', '  旅行 2024  '], ['file', JPEG, 'x.jpg']]) }),
    want: { data: JPEG, tag: '旅行 2024', original: 'x.jpg', ext: '.jpg', video: false },
  },
  {
    what: 'curl, tag in the query beats the body',
    send: () => curl('/upload?tag=%E6%9F%A5%E8%AF%A2&tag=second', ['-F', 'tag=body', '-F', `file=@${clientFile('q.png', PNG)}`]),
    want: { data: PNG, tag: '查询', original: 'q.png', ext: '.png', video: false },
  },
  {
    what: 'fetch, zero bytes',
    send: () => fetchReply('/upload', { method: 'POST', body: formOf([['file', Buffer.alloc(0), 'empty.txt']]) }),
    want: { data: Buffer.alloc(0), tag: '默认', original: 'empty.txt', ext: '.txt', video: false },
  },
  {
    what: 'curl, Windows path as file name',
    send: () => curl('/upload', ['-F', `file=@${clientFile('w.jpg', JPEG)};filename=C:\\Users\\me\\DCIM\\IMG_0001.JPG`]),
    want: { data: JPEG, tag: '默认', original: 'IMG_0001.JPG', ext: '.jpg', video: false },
  },
  {
    what: 'hand-made, Windows path with bare backslashes',
    send: () => {
      const f = rawForm([{ disposition: 'form-data; name="file"; filename="D:\\photos\\2024\\clip.webm"', data: MOV }]);
      return fetchReply('/upload', { method: 'POST', body: f.body, headers: { 'Content-Type': f.type } });
    },
    want: { data: MOV, tag: '默认', original: 'clip.webm', ext: '.webm', video: true },
  },
  {
    what: 'fetch, Chinese file name',
    send: () => fetchReply('/upload', { method: 'POST', body: formOf([['file', PNG, '中文 照片.PNG']]) }),
    want: { data: PNG, tag: '默认', original: '中文 照片.PNG', ext: '.png', video: false },
  },
  {
    what: 'curl, Chinese file name and tag',
    send: () => curl('/upload', ['-F', 'tag=家人', '-F', `file=@${clientFile('c.jpg', JPEG)};filename=全家福.jpg`]),
    want: { data: JPEG, tag: '家人', original: '全家福.jpg', ext: '.jpg', video: false },
  },
  {
    what: 'hand-made, RFC 2231 file name wins over the plain one',
    send: () => {
      const f = rawForm([
        { disposition: 'form-data; name="tag"', data: 'rfc' },
        { disposition: "form-data; name=\"file\"; filename=\"fallback.bin\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.png", data: PNG },
      ]);
      return fetchReply('/upload', { method: 'POST', body: f.body, headers: { 'Content-Type': f.type } });
    },
    want: { data: PNG, tag: 'rfc', original: '中文.png', ext: '.png', video: false },
  },
];

test('accepted uploads: reply, stored bytes, record and log line', async (t) => {
  for (const c of accepted) {
    await t.test(c.what, async () => {
      const { status, text } = await c.send();
      assert.equal(status, 200, text);
      assert.ok(text.endsWith('}\n'), text);
      assert.deepEqual(Object.keys(JSON.parse(text)), KEYS);  // the exact key order
      const reply = JSON.parse(text);
      assert.match(reply.filename, /^\d{19}\.[a-z0-9]+$/);
      assert.ok(reply.filename.endsWith(c.want.ext), reply.filename);
      assert.equal(reply.size, c.want.data.length);
      assert.equal(reply.success, true);
      assert.equal(reply.tag, c.want.tag);
      assert.equal(reply.url, `/files/${c.want.tag}/${reply.filename}`);

      const stored = join(app.uploadDir, c.want.tag, reply.filename);
      assert.ok(readFileSync(stored).equals(c.want.data), 'stored bytes');
      assert.equal(statSync(stored).mode & 0o7777, 0o666 & ~UMASK);

      const [first] = JSON.parse(await listFiles());
      assert.deepEqual(
        { ...first, uploadTime: undefined },
        { filename: reply.filename, originalName: c.want.original, size: reply.size, uploadTime: undefined, url: reply.url, tag: c.want.tag, isVideo: c.want.video },
      );
      // The last line of the upload itself: a tile picture made after the reply may log after it.
      const ours = app.log().split('\n').filter((l) => !l.includes(' 缩略图失败: '));
      assert.ok(ours.join('\n').endsWith(` 收到文件: tag=${c.want.tag} name=${c.want.original} size=${reply.size}\n`), app.log().slice(-200));
    });
  }
});

const refused = [
  { what: 'curl GET', send: () => curl('/upload', []), status: 405, text: 'method not allowed\n' },
  { what: 'fetch PUT', send: () => fetchReply('/upload', { method: 'PUT', body: formOf([['file', JPEG, 'a.jpg']]) }), status: 405, text: 'method not allowed\n' },
  {
    what: 'fetch, urlencoded form',
    send: () => fetchReply('/upload', { method: 'POST', body: new URLSearchParams({ file: 'x', tag: 'y' }) }),
    status: 400,
    text: NOT_MULTIPART,
  },
  {
    what: 'curl, no content type',
    send: () => curl('/upload', ['--data-binary', `@${clientFile('raw.jpg', JPEG)}`, '-H', 'Content-Type:']),
    status: 400,
    text: NOT_MULTIPART,
  },
  {
    what: 'fetch, text part named file',
    send: () => fetchReply('/upload', { method: 'POST', body: formOf([['file', 'just text'], ['tag', 't']]) }),
    status: 400,
    text: 'missing file field\n',
  },
  { what: 'curl, no file part', send: () => curl('/upload', ['-F', 'tag=x']), status: 400, text: 'missing file field\n' },
  {
    what: 'curl, malformed query',
    send: () => curl('/upload?tag=%zz', ['-F', `file=@${clientFile('m.jpg', JPEG)}`]),
    status: 400,
    text: 'parse form failed: invalid URL escape "%zz"\n',
  },
];

test('refused uploads: exact reply, nothing stored, nothing listed, no log line', async (t) => {
  const entries = folderEntries();
  const files = await listFiles();
  // The earlier uploads' tile pictures may still fail and log meanwhile (slowly, under a sanitizer):
  // those lines are theirs, not a refusal's.
  const uploadLines = () => app.log().split('\n').filter((l) => !l.includes(' 缩略图失败: ')).join('\n');
  const log = uploadLines();
  for (const c of refused) {
    await t.test(c.what, async () => {
      const { status, text } = await c.send();
      assert.equal(status, c.status);
      assert.equal(text, c.text);
      assert.deepEqual(folderEntries(), entries);
      assert.equal(await listFiles(), files);
      assert.equal(uploadLines(), log);
    });
  }
});

test('100 MiB through curl arrives whole', async () => {
  const path = join(work, 'big.bin');
  const hash = createHash('sha256');
  await new Promise((resolve, reject) => {
    const out = createWriteStream(path);
    out.on('error', reject);
    out.on('finish', resolve);
    for (let i = 0; i < 100; i++) {
      const chunk = randomBytes(1 << 20);
      hash.update(chunk);
      out.write(chunk);
    }
    out.end();
  });
  const { status, text } = await curl('/upload?tag=big', ['-F', `file=@${path}`]);
  assert.equal(status, 200, text);
  const reply = JSON.parse(text);
  assert.equal(reply.size, 100 << 20);
  assert.equal(sha256(readFileSync(join(app.uploadDir, 'big', reply.filename))), hash.digest('hex'));
});

// The server waits for a good piece of a body before it reads; a sender whose bytes come slowly,
// in pieces far below that and with pauses, must still be read as they come, and the connection
// must then serve its next request (a keep-alive client sends it only after the reply).
test('a body trickling in small pieces arrives whole and the connection serves the next request', async () => {
  const boundary = 'trickle-b0undary';
  const data = randomBytes(3000);
  const { body, type } = rawForm([{ disposition: 'form-data; name="file"; filename="slow.jpg"', data }], boundary);
  const sock = net.connect({ port: app.port, host: '127.0.0.1' });
  await new Promise((r) => sock.once('connect', r));
  let got = Buffer.alloc(0);
  sock.on('data', (d) => { got = Buffer.concat([got, d]); });
  // The first piece rides with the header block, the others follow after pauses.
  sock.write(Buffer.concat([Buffer.from(`POST /upload?tag=trickle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${type}\r\n` +
    `Content-Length: ${body.length}\r\n\r\n`), body.subarray(0, 100)]));
  for (const [from, to] of [[100, 1500], [1500, body.length]]) {
    await new Promise((r) => setTimeout(r, 700));
    sock.write(body.subarray(from, to));
  }
  let first;
  await waitFor(() => (first = parseResponse(got)) !== null, 10000, 'the upload reply');
  assert.equal(first.status, 200, first.body.toString());
  const reply = JSON.parse(first.body.toString());
  assert.ok(readFileSync(join(app.uploadDir, 'trickle', reply.filename)).equals(data));
  sock.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  let second;
  await waitFor(() => (second = parseResponse(got.subarray(first.size))) !== null, 5000, 'the /health reply');
  assert.equal(second.status, 200);
  sock.destroy();
});

// The server's open files that lie in the upload folder (an unnamed temporary file shows as
// "<folder>/#<inode> (deleted)").
function serverFilesInUploadDir() {
  const fdDir = `/proc/${app.proc.pid}/fd`;
  const out = [];
  for (const fd of readdirSync(fdDir)) {
    try {
      const target = readlinkSync(join(fdDir, fd));
      if (target.startsWith(app.uploadDir + '/') && !target.endsWith(LOG_NAME)) out.push(target);
    } catch {}
  }
  return out;
}

test('a client that goes away mid-upload leaves nothing behind', async () => {
  const entries = folderEntries();
  const files = await listFiles();
  const boundary = 'abort-boundary';
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="half.jpg"\r\n\r\n`;
  const sock = net.connect({ port: app.port, host: '127.0.0.1' });
  await new Promise((r) => sock.once('connect', r));
  sock.on('error', () => {});
  sock.write(`POST /upload?tag=abort HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
    `Content-Length: ${50 << 20}\r\n\r\n${head}`);
  for (let i = 0; i < 8; i++) sock.write(randomBytes(1 << 20));
  await waitFor(() => serverFilesInUploadDir().length > 0, 10000, 'the temporary file');
  sock.destroy();
  await waitFor(() => serverFilesInUploadDir().length === 0, 10000, 'the temporary file to go');
  assert.deepEqual(folderEntries(), entries);
  assert.equal(await listFiles(), files);
});

test('parallel uploads of one name get distinct stored names', async () => {
  const bodies = Array.from({ length: 12 }, (_, i) => Buffer.from(`upload number ${i} `.repeat(1000 + i)));
  const replies = await Promise.all(bodies.map((b, i) => (i % 2
    ? curl('/upload?tag=same', ['-F', `file=@${clientFile(`same${i}.jpg`, b)};filename=same.jpg`])
    : fetchReply('/upload?tag=same', { method: 'POST', body: formOf([['file', b, 'same.jpg']]) }))));
  const names = replies.map(({ status, text }) => {
    assert.equal(status, 200, text);
    return JSON.parse(text).filename;
  });
  assert.equal(new Set(names).size, names.length);
  names.forEach((n, i) => assert.ok(readFileSync(join(app.uploadDir, 'same', n)).equals(bodies[i]), n));
});
