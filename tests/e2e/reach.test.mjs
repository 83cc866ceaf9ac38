// What a peer can reach in the upload folder: only received files (a regular file directly in a tag
// folder, no hidden name), on both listeners, for reading, thumbnails and deleting, however the path
// is spelt. Also the folder switch's warning, and the share of new tag folders per address.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { LOG_NAME, makeHome, startApp, waitFor } from './lib/app.mjs';
import { formParts } from './lib/load.mjs';
import { prepare } from './lib/localsend.mjs';
import { openUi, rawRequest } from './lib/ui.mjs';
import { makePng } from './lib/page.mjs';

const SECRET = 'PRIVATE KEY of the person, never a received file';
const STAGING = '.quorvane-tus';
const TOO_MANY_TAGS = 'too many new tags from this address\n';

// GET `path` as sent (no client cleaning), following the mux's redirects to the cleaned path.
async function getFollowing(port, path, headers = {}) {
  let target = path;
  for (let hop = 0; hop < 4; hop++) {
    const r = await rawRequest({ port, path: target, headers });
    if (r.status !== 301) return r;
    target = new URL(r.headers.location, `http://x${target}`).pathname;
  }
  throw new Error(`${path}: too many redirects`);
}

describe('only received files are reachable', () => {
  let app;
  let ui;
  let up;
  let stagedInfo;

  before(async () => {
    const home = makeHome();
    up = join(home, 'Quorvane');
    // A folder the person chose that held their own things before it held received files.
    for (const [rel, body] of [
      ['默认/photo.png', makePng(8, 8)],
      ['Documents/.ssh/id_ed25519', SECRET],
      ['Documents/notes/plan.txt', SECRET],
      ['deep/er/p.png', makePng(8, 8)],
      ['.hidden/x.png', makePng(8, 8)],
      ['t1/.profile', SECRET],
      ['t1/a.txt', 'received'],
      ['top.txt', SECRET],
    ]) {
      mkdirSync(join(up, rel, '..'), { recursive: true });
      writeFileSync(join(up, rel), body);
    }
    app = await startApp({ home });
    ui = await openUi(app);
    const created = await fetch(`${app.base}/tus/`, { method: 'POST', headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': '10' } });
    assert.equal(created.status, 201);
    stagedInfo = `${created.headers.get('location').replace('/tus/', '')}.info`;
    assert.ok(existsSync(join(up, STAGING, stagedInfo)));
  });
  after(async () => { await app?.stop(); app?.cleanup(); });

  const listeners = () => [
    ['LAN', app.port, {}],
    ['UI origin', ui.port, { Host: `127.0.0.1:${ui.port}`, Cookie: ui.cookie }],
  ];

  test('files and thumbnails: a table of spellings, on both listeners', async () => {
    const rows = [
      // [what, path, status]
      ['a received file', '/files/%E9%BB%98%E8%AE%A4/photo.png', 200],
      ['a file directly in a tag folder', '/files/t1/a.txt', 200],
      ['its thumbnail', '/thumbs/%E9%BB%98%E8%AE%A4/photo.png?w=160', 200],
      ['the key in the chosen folder', '/files/Documents/.ssh/id_ed25519', 404],
      ['a deeper folder\'s file', '/files/Documents/notes/plan.txt', 404],
      ['a deeper folder', '/files/Documents/notes/', 404],
      ['a file at the top', '/files/top.txt', 404],
      ['a hidden tag', '/files/.hidden/x.png', 404],
      ['a hidden tag\'s listing', '/files/.hidden/', 404],
      ['a hidden file in a tag', '/files/t1/.profile', 404],
      ['the log by name', `/files/${encodeURIComponent(LOG_NAME)}`, 404],
      ['the staging folder', `/files/${STAGING}/`, 404],
      ['staging through a tag and ..', `/files/t1/../${STAGING}/${stagedInfo}`, 404],
      ['staging through %2e%2e', `/files/t1/%2e%2e/${STAGING}/${stagedInfo}`, 404],
      ['the key through %2E%2E', '/files/t1/%2E%2E/Documents/.ssh/id_ed25519', 404],
      ['the key through encoded slashes', '/files/Documents%2F.ssh%2Fid_ed25519', 404],
      ['the key through double slashes', '/files//Documents//.ssh//id_ed25519', 404],
      ['the top file through double slashes and ..', '/files/t1//..//top.txt', 404],
      ['a deeper picture\'s thumbnail', '/thumbs/deep/er/p.png?w=160', 404],
      ['a hidden tag\'s thumbnail', '/thumbs/.hidden/x.png?w=160', 404],
      ['a deeper thumbnail through ..', '/thumbs/t1/../deep/er/p.png?w=160', 404],
    ];
    for (const [where, port, headers] of listeners()) {
      for (const [what, path, status] of rows) {
        const r = await getFollowing(port, path, headers);
        assert.equal(r.status, status, `${where}: ${what} (${path})`);
        assert.ok(!r.body.includes(SECRET), `${where}: ${what} leaked the file`);
      }
    }
  });

  test('listings show tag folders and the files directly in them, nothing else', async () => {
    const names = (html) => [...html.matchAll(/<a href="[^"]*">([^<]*)<\/a>/g)].map((m) => m[1]);
    for (const [where, port, headers] of listeners()) {
      const top = await getFollowing(port, '/files/', headers);
      assert.equal(top.status, 200, where);
      assert.deepEqual(names(top.body), ['Documents/', 'deep/', 't1/', '默认/'], where);
      assert.deepEqual(names((await getFollowing(port, '/files/Documents/', headers)).body), [], where);
      assert.deepEqual(names((await getFollowing(port, '/files/t1/', headers)).body), ['a.txt'], where);
    }
  });

  test('/api/delete and the bridge\'s DeleteFile refuse everything but received files', async () => {
    const refused = [
      // [what, path as the query carries it (decoded once by the server)]
      ['the log by name', `/files/${LOG_NAME}`],
      ['staging through a tag and ..', `/files/t1/../${STAGING}/${stagedInfo}`],
      ['the key in the chosen folder', '/files/Documents/.ssh/id_ed25519'],
      ['the key through double slashes', '/files//Documents//.ssh//id_ed25519'],
      ['a deeper folder\'s file', '/files/Documents/notes/plan.txt'],
      ['a file at the top', '/files/top.txt'],
      ['a hidden tag', '/files/.hidden/x.png'],
      ['a hidden file in a tag', '/files/t1/.profile'],
      ['a tag folder', '/files/t1'],
    ];
    const kept = () => ['Documents/.ssh/id_ed25519', 'Documents/notes/plan.txt', 'top.txt', '.hidden/x.png',
      't1/.profile', 't1', LOG_NAME, `${STAGING}/${stagedInfo}`].filter((rel) => !existsSync(join(up, rel)));
    for (const [what, path] of refused) {
      const lan = await rawRequest({ port: app.port, method: 'POST', path: `/api/delete?path=${encodeURIComponent(path)}` });
      assert.deepEqual([lan.status, lan.body], [400, 'not a received file\n'], `LAN: ${what}`);
      assert.deepEqual(await ui.call('DeleteFile', path), { error: 'not a received file' }, `UI origin: ${what}`);
    }
    // The query's own percent-decoding gives ".." too: still judged after it is resolved.
    const encoded = await rawRequest({ port: app.port, method: 'POST', path: `/api/delete?path=/files/t1/%2e%2e/${STAGING}/${stagedInfo}` });
    assert.deepEqual([encoded.status, encoded.body], [400, 'not a received file\n']);
    assert.deepEqual(kept(), [], 'nothing refused was removed');

    // The log is still the one being written.
    await fetch(`${app.base}/upload?tag=t1`, { method: 'POST', body: (() => { const f = new FormData(); f.append('file', new Blob(['x']), 'late.txt'); return f; })() });
    await waitFor(() => app.log().includes('收到文件: tag=t1 name=late.txt'), 10000, 'the log line');

    const ok = await rawRequest({ port: app.port, method: 'POST', path: `/api/delete?path=${encodeURIComponent('/files/t1/a.txt')}` });
    assert.equal(ok.body, '{"success":true}\n');
    assert.ok(!existsSync(join(up, 't1', 'a.txt')));
  });
});

describe('the folder switch asks before serving a folder of the person\'s own', () => {
  let app;
  let ui;
  before(async () => {
    app = await startApp();
    ui = await openUi(app);
  });
  after(async () => { await app?.stop(); app?.cleanup(); });

  test('CheckUploadDir: a warning for the home folder and for folders holding other things', async () => {
    const downloads = join(app.home, 'Downloads');
    mkdirSync(join(downloads, 'papers'), { recursive: true });
    writeFileSync(join(downloads, 'papers', 'tax.pdf'), SECRET);
    const emptyTags = join(app.home, 'only-tags');
    mkdirSync(join(emptyTags, '默认'), { recursive: true });
    // A former upload folder: its log, staging folder and received files are the program's own.
    const form = new FormData();
    form.append('file', new Blob(['x']), 'a.txt');
    assert.equal((await fetch(`${app.base}/upload?tag=album`, { method: 'POST', body: form })).status, 200);

    const rows = [
      // [what, path, warning pattern or '' for none]
      ['a folder not made yet', join(app.home, 'new', 'folder'), ''],
      ['the current upload folder', app.uploadDir, ''],
      ['a folder of empty tag folders', emptyTags, ''],
      ['the home folder', app.home, /^这是主目录：/],
      ['the home folder spelt with a trailing slash', `${app.home}/`, /^这是主目录：/],
      ['a folder with the person\'s files', downloads, /^该目录中已有其他文件（例如“papers”）：/],
    ];
    for (const [what, path, want] of rows) {
      const r = await ui.call('CheckUploadDir', path);
      if (want === '') assert.deepEqual(r, { ok: '' }, what);
      else assert.match(r.ok, want, what);
    }
    assert.deepEqual(await ui.call('CheckUploadDir', ' '), { error: '目录不能为空' });
    // Checking switches nothing.
    assert.equal((await ui.call('GetServerInfo')).ok.uploadDir, app.uploadDir);
  });
});

// One multipart upload of a small file into `tag`, from the local address `from`.
function uploadFrom(port, from, tag) {
  const boundary = 'reach-boundary';
  const { head, tail } = formParts(boundary, 'f.txt');
  const body = Buffer.concat([head, Buffer.from('x'), tail]);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, localAddress: from, method: 'POST', agent: false,
      path: `/upload?tag=${encodeURIComponent(tag)}`,
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': body.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function tusCreate(port, from, tag) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, localAddress: from, method: 'POST', agent: false, path: '/tus/',
      headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': '1', 'Upload-Metadata': `tag ${Buffer.from(tag).toString('base64')}` },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('64 new tag folders an hour per address: the 65th is refused on every way in', async () => {
  const home = makeHome();
  mkdirSync(join(home, 'Quorvane', 'old-tag'), { recursive: true });
  const app = await startApp({ home });
  try {
    await waitFor(() => /LocalSend (服务已启动|监听失败|已关闭)/.test(app.log()), 10000, 'the LocalSend line');
    const A = '127.0.0.1';
    for (let i = 0; i < 64; i++) {
      const r = await uploadFrom(app.port, A, `tag-${i}`);
      assert.equal(r.status, 200, `tag ${i}: ${r.body}`);
    }
    const rows = [
      // [what, send, status, body]
      ['a 65th new tag by upload', () => uploadFrom(app.port, A, 'tag-64'), 429, TOO_MANY_TAGS],
      ['a 65th new tag by tus creation', () => tusCreate(app.port, A, 'tag-65'), 429, TOO_MANY_TAGS],
      ['a tag this address made', () => uploadFrom(app.port, A, 'tag-3'), 200],
      ['a tag that was there before', () => uploadFrom(app.port, A, 'old-tag'), 200],
      ['tus into an existing tag', () => tusCreate(app.port, A, 'tag-5'), 201],
      ['a new tag from another address', () => uploadFrom(app.port, '127.0.0.2', 'tag-64'), 200],
      ['tus with a new tag from another address', () => tusCreate(app.port, '127.0.0.2', 'tag-66'), 201],
    ];
    for (const [what, send, status, body] of rows) {
      const r = await send();
      assert.equal(r.status, status, `${what}: ${r.body}`);
      if (body !== undefined) assert.equal(r.body, body, what);
    }
    if (/LocalSend 服务已启动/.test(app.log())) {
      // The sender's alias names its tag folder; the protocol's answer to too many is 429.
      const offer = { f1: Buffer.from('x') };
      const refused = await prepare({ proto: 'https', host: A }, 'a new alias', offer);
      assert.equal(refused.status, 429, refused.body);
      const known = await prepare({ proto: 'https', host: A }, 'tag-7', offer);
      assert.equal(known.status, 200, known.body);
    }
    const made = readdirSync(join(home, 'Quorvane')).filter((n) => n.startsWith('tag-')).sort();
    assert.ok(!made.includes('tag-65') && !made.includes('a new alias'), made.join(' '));
    assert.equal(made.length, 65);  // 64 from the first address, one from the second
  } finally {
    await app.stop();
    app.cleanup();
  }
});
