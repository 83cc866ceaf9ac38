// Receiving paused from the page, against the real binary on loopback: every way in refuses new
// files (multipart and tus with 503 and Retry-After, LocalSend with its 403, discovery silent),
// reads go on, nothing reaches the disk; resumed, each way in works again.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb } from 'node:child_process';
import { readdirSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { promisify } from 'node:util';
import { startApp, waitFor, LOG_NAME } from './lib/app.mjs';
import { PROBE, probe, expectedReply } from './lib/discovery.mjs';
import { lsRequest, prepare, uploadPath } from './lib/localsend.mjs';
import { openUi, rawRequest, upload } from './lib/ui.mjs';

const execFile = promisify(execFileCb);

const MESSAGE = 'Quorvane 已暂停接收，请稍后再试\n';
const LS = { proto: 'https', host: '127.0.0.1' };
const DISCOVERY_READY = /UDP发现服务已启动，监听端口: 5001/;
const LOCALSEND_READY = /LocalSend 服务已启动，端口: 53317/;

// Every file and folder below the upload folder with its size, the log left out: what a refused
// upload must not change.
function stored(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.name === LOG_NAME) continue;
      out.push(`${relative(dir, p)}${e.isDirectory() ? '/' : ` ${statSync(p).size}`}`);
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out.sort();
}

function tus(app, method, path, headers = {}, body) {
  return rawRequest({ port: app.port, method, path, headers: { 'Tus-Resumable': '1.0.0', ...headers }, body });
}

// A multipart upload of `path` by curl, the whole body offered at once (`expect`: after a
// 100-continue, as curl does for large bodies, or straight away). Bounded: a client left waiting
// for the server to read a body it refused fails here.
async function curlUpload(app, path, expect) {
  const args = ['-sS', '--max-time', '20', '-o', '-', '-D', '-', '-F', `file=@${path};filename=big.bin`];
  if (!expect) args.push('-H', 'Expect:');
  const { stdout } = await execFile('curl', [...args, `${app.base}/upload`], { maxBuffer: 1 << 20 });
  const [head, ...rest] = stdout.split('\r\n\r\n').filter((b) => !b.startsWith('HTTP/1.1 100'));
  return { status: Number(/^HTTP\/1\.1 (\d+)/.exec(head)?.[1]), head, body: rest.join('\r\n\r\n') };
}

describe('pause', () => {
  let app;
  let ui;
  let big;
  before(async () => {
    app = await startApp();
    await waitFor(() => DISCOVERY_READY.test(app.log()) && LOCALSEND_READY.test(app.log()), 10000, 'discovery and LocalSend');
    ui = await openUi(app);
    big = join(app.home, 'big.bin');
    writeFileSync(big, Buffer.alloc(24 << 20, 7));
  });
  after(async () => { await app?.stop(); app?.cleanup(); });

  async function setPaused(on) {
    assert.deepEqual(await ui.call('SetPaused', on), { ok: null });
    assert.deepEqual(await ui.call('GetPaused'), { ok: on });
  }

  test('paused, every way in refuses new files and nothing is stored; resumed, each takes them again', async (t) => {
    assert.deepEqual(await ui.call('GetPaused'), { ok: false });
    // Begun before the pause: a tus upload with a byte of five, and a LocalSend session.
    const created = await tus(app, 'POST', '/tus/', { 'Upload-Length': '5', 'Upload-Metadata': `filename ${Buffer.from('t.txt').toString('base64')}` });
    assert.equal(created.status, 201, created.body);
    const upPath = created.headers.location;
    const lsFile = Buffer.from('during the pause');
    const session = await prepare(LS, 'Phone', { a: lsFile });
    assert.equal(session.status, 200, session.body);

    await setPaused(true);
    const before = stored(app.uploadDir);
    const refusedWith503 = (what, r) => {
      assert.equal(r.status, 503, `${what}: ${r.body}`);
      assert.equal(r.headers['retry-after'] ?? r.headers.get?.('retry-after'), '60', what);
      assert.equal(r.body, MESSAGE, what);
    };

    const refusals = [
      ['multipart upload', async () => {
        const form = new FormData();
        form.append('file', new Blob(['x']), 'a.txt');
        const res = await fetch(`${app.base}/upload`, { method: 'POST', body: form });
        refusedWith503('multipart upload', { status: res.status, headers: res.headers, body: await res.text() });
      }],
      ...[true, false].map((expect) => [`24 MiB multipart by curl, ${expect ? 'with' : 'without'} 100-continue`, async () => {
        const r = await curlUpload(app, big, expect);
        assert.equal(r.status, 503, r.head);
        assert.match(r.head, /\r\nRetry-After: 60(\r\n|$)/i);
        assert.equal(r.body, MESSAGE);
      }]),
      ['tus creation', async () => {
        const r = await tus(app, 'POST', '/tus/', { 'Upload-Length': '3' });
        refusedWith503('tus creation', r);
        assert.equal(r.headers['tus-resumable'], '1.0.0');
      }],
      ['tus creation with data', async () => {
        refusedWith503('tus creation with data', await tus(app, 'POST', '/tus/',
          { 'Upload-Length': '3', 'Content-Type': 'application/offset+octet-stream' }, 'abc'));
      }],
      ['tus PATCH of an upload begun before', async () => {
        refusedWith503('tus PATCH', await tus(app, 'PATCH', upPath,
          { 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' }, 'hello'));
        // Where it stands may still be asked.
        const head = await tus(app, 'HEAD', upPath);
        assert.equal(head.status, 200);
        assert.equal(head.headers['upload-offset'], '0');
      }],
      ['discovery probe', async () => {
        const { replies } = await probe(PROBE, { ms: 1000 });
        assert.equal(replies.length, 0, 'no reply while paused');
      }],
      ['LocalSend prepare-upload', async () => {
        const r = await prepare(LS, 'Phone', { b: Buffer.from('refused') });
        assert.equal(r.status, 403, r.body);
        assert.equal(r.body, MESSAGE);
        const v1 = await lsRequest({ ...LS, path: '/api/localsend/v1/send-request', body: '{}' });
        assert.equal(v1.status, 403, v1.body);
        // Still there to be found and to answer.
        assert.equal((await lsRequest({ ...LS, method: 'GET', path: '/api/localsend/v2/info' })).status, 200);
      }],
    ];
    for (const [what, check] of refusals) await t.test(what, check);

    await t.test('reads go on, the status page says it is paused', async () => {
      for (const path of ['/health', '/api/files', '/api/info', '/send']) {
        const r = await rawRequest({ port: app.port, path });
        assert.equal(r.status, 200, path);
      }
      const page = (await rawRequest({ port: app.port, path: '/' })).body;
      assert.ok(page.includes('>已暂停接收</div>'), 'the paused line');
      assert.ok(!page.includes('服务已就绪'));
    });
    assert.deepEqual(stored(app.uploadDir), before, 'nothing stored, no partial file');

    await t.test('a LocalSend session begun before the pause finishes its file', async () => {
      const { sessionId, files } = session.json;
      const r = await lsRequest({ ...LS, path: uploadPath(sessionId, 'a', files.a), body: lsFile });
      assert.equal(r.status, 200, r.body);
    });

    await setPaused(false);
    await t.test('resumed: each way in takes files again', async () => {
      const multipart = await upload(app, 'after.txt', Buffer.from('after'));
      assert.equal(multipart.status, 200, multipart.body);
      const patched = await tus(app, 'PATCH', upPath, { 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' }, 'hello');
      assert.equal(patched.status, 204, patched.body);
      assert.equal((await tus(app, 'POST', '/tus/', { 'Upload-Length': '3' })).status, 201);
      const { replies } = await probe(PROBE);
      assert.deepEqual(replies.map((r) => r.text), [expectedReply(app.port)]);
      assert.equal((await prepare(LS, 'Phone', { c: Buffer.from('again') })).status, 200);
      const page = (await rawRequest({ port: app.port, path: '/' })).body;
      assert.ok(page.includes('<div class="ready">服务已就绪</div>') && !page.includes('已暂停接收'));
      const names = (await ui.call('GetFiles')).ok.map((f) => f.originalName).sort();
      assert.deepEqual(names, ['a.bin', 'after.txt', 't.txt']);
    });
  });

  test('the page hears of each change, and a switch to the same state says nothing', async () => {
    const events = ui.events();
    await events.connected;
    await setPaused(true);
    await events.next('pausedChanged', { match: (v) => v[0] === true });
    await setPaused(true);
    await setPaused(false);
    await events.next('pausedChanged', { match: (v) => v[0] === false });
    assert.deepEqual(events.events.filter((e) => e.name === 'pausedChanged').map((e) => e.values), [[true], [false]]);
    events.close();
    assert.equal((app.log().match(/已暂停接收\n/g) ?? []).length, 2);  // this test's and the first one's
  });
});
