// Query and control endpoints of the real binary: health, info, lists, delete, open folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync, readFileSync, chmodSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, makeHome, waitFor, sleep } from './lib/app.mjs';

let app;
let fakeBin;
let openerOut;

before(async () => {
  const home = makeHome();
  // A stand-in for the desktop's opener: records its arguments.
  fakeBin = join(home, 'bin');
  openerOut = join(home, 'opened.txt');
  mkdirSync(fakeBin);
  writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${openerOut}"\n`);
  chmodSync(join(fakeBin, 'xdg-open'), 0o755);
  // Files present before start are found by the rescan.
  mkdirSync(join(home, 'Quorvane', '默认'), { recursive: true });
  for (const name of ['a.jpg', 'b+c.jpg', 'twice.jpg']) writeFileSync(join(home, 'Quorvane', '默认', name), 'x');
  // PATH holds only the stand-in, so removing it leaves no opener at all.
  app = await startApp({ home, env: { PATH: fakeBin } });
});

after(async () => {
  await app?.stop();
  app?.cleanup();
});

test('/health answers the two bytes OK as plain text, for any method and query', async () => {
  for (const [method, path] of [['GET', '/health'], ['POST', '/health?x=1'], ['PUT', '/health']]) {
    const res = await fetch(app.base + path, { method });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(await res.text(), 'OK');
  }
});

test('/api/info gives the server information with sorted keys', async () => {
  const res = await fetch(app.base + '/api/info');
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  const text = await res.text();
  assert.ok(text.endsWith('}\n'));
  const info = JSON.parse(text);
  assert.deepEqual(Object.keys(info), ['hostname', 'ip', 'port', 'uploadDir', 'url']);
  // The test namespace has only loopback: no address is advertised, so no URL either.
  assert.equal(info.ip, '');
  assert.equal(info.url, '');
  assert.equal(info.port, app.port);
  assert.equal(info.uploadDir, app.uploadDir);
  assert.ok(info.hostname.length > 0);
});

test('/api/clients hides the computer itself; /api/files lists the rescanned files', async () => {
  assert.equal(await (await fetch(app.base + '/api/clients')).text(), '[]\n');
  const files = await (await fetch(app.base + '/api/files')).json();
  assert.deepEqual(files.map((f) => f.url).sort(), ['/files/默认/a.jpg', '/files/默认/b+c.jpg', '/files/默认/twice.jpg']);
});

test('/api/delete refuses other methods and a missing path', async () => {
  const cases = [
    ['GET', '/api/delete?path=/files/默认/a.jpg', 405, 'method not allowed\n'],
    ['HEAD', '/api/delete?path=/files/默认/a.jpg', 405, ''],
    ['PUT', '/api/delete?path=/files/默认/a.jpg', 405, 'method not allowed\n'],
    ['DELETE', '/api/delete', 400, 'missing path\n'],
    ['POST', '/api/delete?path=', 400, 'missing path\n'],
    ['POST', '/api/delete?path=/api/x', 400, 'invalid path\n'],
    ['POST', '/api/delete?path=/files/../x', 400, 'path escapes upload dir\n'],
  ];
  for (const [method, path, status, body] of cases) {
    const res = await fetch(app.base + path, { method });
    assert.equal(res.status, status, `${method} ${path}`);
    assert.equal(await res.text(), body, `${method} ${path}`);
  }
  // A path in a form body is not read.
  const res = await fetch(app.base + '/api/delete', {
    method: 'POST', body: 'path=/files/默认/a.jpg', headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
  assert.equal(res.status, 400);
  assert.equal(await res.text(), 'missing path\n');
  assert.ok(existsSync(join(app.uploadDir, '默认', 'a.jpg')));
});

test('/api/delete removes a file once; the second time reports the missing file', async () => {
  const url = encodeURIComponent('/files/默认/twice.jpg');
  const first = await fetch(`${app.base}/api/delete?path=${url}`, { method: 'DELETE' });
  assert.equal(await first.text(), '{"success":true}\n');
  assert.ok(!existsSync(join(app.uploadDir, '默认', 'twice.jpg')));
  assert.ok(/删除文件: name=twice\.jpg/.test(app.log()));
  const files = await (await fetch(app.base + '/api/files')).json();
  assert.ok(!files.some((f) => f.url.endsWith('twice.jpg')));

  const second = await fetch(`${app.base}/api/delete?path=${url}`, { method: 'POST' });
  assert.equal(second.status, 400);
  assert.match(await second.text(), /No such file or directory\n$/);
});

test('a "+" in the query reads as a space; %2B reaches the file', async () => {
  const bare = await fetch(`${app.base}/api/delete?path=/files/默认/b+c.jpg`, { method: 'POST' });
  assert.equal(bare.status, 400); // looked for "b c.jpg"
  const escaped = await fetch(`${app.base}/api/delete?path=/files/默认/b%2Bc.jpg`, { method: 'POST' });
  assert.equal(await escaped.text(), '{"success":true}\n');
});

// /open-dir starts the file manager at most once per 2 s: wait that out before a call that must launch.
// The server's period starts while it handles the request, so it is counted from the reply.
const OPEN_DIR_PERIOD_MS = 2000;
let lastLaunch = 0;
async function openDirFree() {
  const left = lastLaunch + OPEN_DIR_PERIOD_MS + 100 - Date.now();
  if (left > 0) await sleep(left);
}
async function openDir(method) {
  await openDirFree();
  const res = await fetch(app.base + '/open-dir', { method });
  lastLaunch = Date.now();
  return res;
}

test('/open-dir starts the file manager on the upload folder for any method', async () => {
  for (const method of ['GET', 'POST']) {
    rmSync(openerOut, { force: true });
    const res = await openDir(method);
    assert.equal(res.status, 200);
    assert.equal(await res.text(), JSON.stringify({ path: app.uploadDir, success: true }) + '\n');
    // The stand-in creates the file before it writes into it: wait for the whole line.
    await waitFor(() => existsSync(openerOut) && readFileSync(openerOut, 'utf8').endsWith('\n'), 5000, 'the opener');
    assert.equal(readFileSync(openerOut, 'utf8'), app.uploadDir + '\n');
  }
});

test('/open-dir reports an opener that cannot start', async () => {
  rmSync(join(fakeBin, 'xdg-open'));
  try {
    const res = await openDir('POST');
    assert.equal(res.status, 500);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.match(await res.text(), /xdg-open/);
  } finally {
    writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${openerOut}"\n`);
    chmodSync(join(fakeBin, 'xdg-open'), 0o755);
  }
});
