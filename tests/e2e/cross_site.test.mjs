// What a web page in the user's browser, a foreign host name (DNS rebinding) and a phone on the LAN
// can do: deletes and folder launches refused to foreign pages, CORS only where other origins may
// send, the Host check, and stored files that never run as pages. The phone is a second network
// namespace joined to this one by a veth pair.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { LOG_NAME, makeHome, sleep, startApp, waitFor } from './lib/app.mjs';
import { exchange, parseResponse } from './lib/tcp.mjs';
import { openUi } from './lib/ui.mjs';

const execFile = promisify(execFileCb);

const PEER_NS = `qv-peer-${process.pid}`;
const PC_IP = '192.168.78.1';
const PEER_IP = '192.168.78.2';
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });

// Sent from the peer's namespace: the raw request bytes (base64) to host:port; the raw reply back.
const PEER_SEND = `
const net = require('node:net');
const [host, port, data] = process.argv.slice(1);
const chunks = [];
const done = () => { process.stdout.write(Buffer.concat(chunks).toString('base64')); process.exit(0); };
const s = net.connect({ host, port: Number(port) }, () => s.write(Buffer.from(data, 'base64')));
s.on('data', (d) => chunks.push(d));
s.on('end', done);
s.on('error', (e) => { console.error(String(e)); process.exit(2); });
setTimeout(done, 10000);`;

const CORS = ['access-control-allow-origin', 'access-control-allow-methods', 'access-control-allow-headers'];
const OPEN_DIR_PERIOD_MS = 2000;
const BOUNDARY = 'cross-site-boundary';

// Stored files by type: [body, Content-Disposition (null: shown inline)].
const STORED = {
  'a.html': { body: '<script>parent.qv && parent.qv.call("SetUploadDir", "/")</script>', attachment: 'attachment; filename="a.html"; filename*=UTF-8\'\'a.html' },
  // A picture type, shown inline: the sandbox keeps its script from running.
  'a.svg': { body: '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>', attachment: null },
  'a.xml': { body: '<?xml version="1.0"?><x/>', attachment: 'attachment; filename="a.xml"; filename*=UTF-8\'\'a.xml' },
  'a.jpg': { body: '\xff\xd8\xff\xe0 picture', attachment: null },
  'a.mp4': { body: '\0\0\0\x18ftypmp42', attachment: null },
  'a.txt': { body: 'plain words\n', attachment: null },
  '页 "x".htm': { body: '<p>page</p>', attachment: 'attachment; filename="___ _x_.htm"; filename*=UTF-8\'\'%E9%A1%B5%20%22x%22.htm' },
};

let app;
let home;
let opened; // one line per start of the stand-in file manager
let lastLaunch = 0;

before(async () => {
  home = makeHome();
  const bin = join(home, 'bin');
  opened = join(home, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${opened}"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const up = join(home, 'Quorvane');
  mkdirSync(join(up, '默认'), { recursive: true });
  mkdirSync(join(up, 'types'), { recursive: true });
  for (let i = 0; i < 20; i++) writeFileSync(join(up, '默认', `d${i}.jpg`), 'x');
  for (const [name, text] of Object.entries(STORED)) writeFileSync(join(up, 'types', name), text.body);

  ip('netns', 'add', PEER_NS);
  ip('link', 'add', 'qv-pc', 'type', 'veth', 'peer', 'name', 'qv-phone', 'netns', PEER_NS);
  ip('addr', 'add', `${PC_IP}/24`, 'dev', 'qv-pc');
  ip('link', 'set', 'qv-pc', 'up');
  ip('-n', PEER_NS, 'addr', 'add', `${PEER_IP}/24`, 'dev', 'qv-phone');
  ip('-n', PEER_NS, 'link', 'set', 'lo', 'up');
  ip('-n', PEER_NS, 'link', 'set', 'qv-phone', 'up');

  // PATH holds only the stand-in: nothing else can be launched.
  app = await startApp({ home, env: { PATH: bin } });
  await waitFor(async () => {
    try {
      return (await send({ peer: 'lan', method: 'GET', route: '/health', host: 'ip' })).status === 200;
    } catch {
      return false;
    }
  }, 15000, 'the service from the peer');
});

after(async () => {
  try {
    await app?.stop();
    app?.cleanup();
  } finally {
    try { ip('netns', 'del', PEER_NS); } catch {}
  }
});

// The Host and Origin a row names, made concrete for the address the request goes to.
function hostFor(host, peer) {
  const port = app.port;
  const own = peer === 'lan' ? PC_IP : '127.0.0.1';
  return {
    ip: `${own}:${port}`,
    localhost: `localhost:${port}`,
    device: hostname(),
    'device.local': `${hostname().toUpperCase()}.local:${port}`,
    v6: `[::1]:${port}`,
    evil: `evil.example:${port}`,
    none: null,
  }[host];
}

function originFor(origin, host) {
  if (!origin) return undefined;
  return {
    self: host && `http://${host}`,
    evil: 'http://evil.example',
    null: 'null',
    otherPort: `http://127.0.0.1:${app.port + 1}`,
  }[origin];
}

function uploadBody(name) {
  return Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
    `Content-Type: image/jpeg\r\n\r\nfrom a page\r\n--${BOUNDARY}--\r\n`);
}

// One request with exactly the named headers, from loopback or from the peer; resolves to the reply.
async function send({ peer = 'lo', method, route, origin, site, host = 'ip', body }) {
  const h = hostFor(host, peer);
  const lines = [`${method} ${route} HTTP/${h === null ? '1.0' : '1.1'}`];
  if (h !== null) lines.push(`Host: ${h}`);
  const o = originFor(origin, h);
  if (o) lines.push(`Origin: ${o}`);
  if (site) lines.push(`Sec-Fetch-Site: ${site}`);
  if (body) lines.push(`Content-Type: multipart/form-data; boundary=${BOUNDARY}`, `Content-Length: ${body.length}`);
  lines.push('Connection: close');
  const raw = Buffer.concat([Buffer.from(`${lines.join('\r\n')}\r\n\r\n`), body ?? Buffer.alloc(0)]);
  if (peer === 'lo') return exchange(app.port, raw, { ms: 10000 });
  const { stdout } = await execFile('ip', ['netns', 'exec', PEER_NS, process.execPath, '-e', PEER_SEND, PC_IP,
    String(app.port), raw.toString('base64')], { timeout: 20000 });
  return parseResponse(Buffer.from(stdout, 'base64'));
}

const launches = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean).length : 0);
const uploadedCount = () => {
  const dir = join(app.uploadDir, 'xs');
  return existsSync(dir) ? readdirSync(dir).length : 0;
};

// A call that may launch the file manager must come a whole period after the last launch.
async function openDirFree() {
  const left = lastLaunch + OPEN_DIR_PERIOD_MS + 100 - Date.now();
  if (left > 0) await sleep(left);
}

test('who may delete, open the folder, upload and read: a table of requests', async () => {
  let n = 0;
  const del = () => `/api/delete?path=${encodeURIComponent(`/files/默认/d${n}.jpg`)}`;
  // [what, route, method, peer, Origin, Sec-Fetch-Site, Host] → [status, CORS headers, effect]
  // Effects: deleted (the row's file is gone), launched (one more start of the file manager),
  // stored (one more upload), nothing (none of these).
  const rows = [
    // The phones and the mini program: no Origin, no Sec-Fetch-*, an IP Host.
    ['phone deletes', 'del', 'DELETE', 'lan', null, null, 'ip', 200, false, 'deleted'],
    ['phone deletes with POST', 'del', 'POST', 'lan', null, null, 'ip', 200, false, 'deleted'],
    ['phone opens the folder', '/open-dir', 'GET', 'lan', null, null, 'ip', 200, false, 'launched'],
    ['phone uploads', '/upload?tag=xs', 'POST', 'lan', null, null, 'ip', 200, true, 'stored'],
    ['phone checks health', '/health', 'GET', 'lan', null, null, 'ip', 200, true, 'nothing'],
    ['phone reads the list', '/api/files', 'GET', 'lan', null, null, 'ip', 200, false, 'nothing'],
    ['phone reads the info', '/api/info', 'GET', 'lan', null, null, 'ip', 200, false, 'nothing'],
    ['client on this computer deletes', 'del', 'POST', 'lo', null, null, 'ip', 200, false, 'deleted'],
    ['HTTP/1.0 without Host deletes', 'del', 'DELETE', 'lo', null, null, 'none', 200, false, 'deleted'],
    // The service's own pages: the status page's button, the page opened by name.
    ['status page button', '/open-dir', 'POST', 'lo', 'self', 'same-origin', 'ip', 200, false, 'launched'],
    ['own page deletes', 'del', 'POST', 'lan', 'self', 'same-origin', 'ip', 200, false, 'deleted'],
    ['own page at localhost deletes', 'del', 'POST', 'lo', 'self', 'same-origin', 'localhost', 200, false, 'deleted'],
    ['own page by device name', 'del', 'POST', 'lo', 'self', 'same-origin', 'device.local', 200, false, 'deleted'],
    ['own page over an IPv6 literal', 'del', 'POST', 'lo', 'self', null, 'v6', 200, false, 'deleted'],
    ['address typed into the browser', '/open-dir', 'GET', 'lo', null, 'none', 'localhost', 200, false, 'launched'],
    ['send page uploads', '/upload?tag=xs', 'POST', 'lo', 'self', 'same-origin', 'ip', 200, true, 'stored'],
    // Pages of other sites.
    ['foreign page deletes', 'del', 'POST', 'lo', 'evil', 'cross-site', 'ip', 403, false, 'nothing'],
    ['foreign page, Origin only', 'del', 'POST', 'lo', 'evil', null, 'ip', 403, false, 'nothing'],
    ['foreign page on the LAN', 'del', 'DELETE', 'lan', 'evil', null, 'ip', 403, false, 'nothing'],
    ['sandboxed page (Origin null)', 'del', 'POST', 'lo', 'null', null, 'ip', 403, false, 'nothing'],
    ['page of another local port', 'del', 'POST', 'lo', 'otherPort', 'same-site', 'localhost', 403, false, 'nothing'],
    ['Sec-Fetch-Site cross-site alone', 'del', 'DELETE', 'lo', null, 'cross-site', 'ip', 403, false, 'nothing'],
    ['Sec-Fetch-Site same-site alone', 'del', 'POST', 'lo', null, 'same-site', 'ip', 403, false, 'nothing'],
    ['cross-site GET of delete', 'del', 'GET', 'lo', null, 'cross-site', 'ip', 403, false, 'nothing'],
    ['<img src=/open-dir> on a foreign page', '/open-dir', 'GET', 'lo', null, 'cross-site', 'ip', 403, false, 'nothing'],
    ['foreign form posts to /open-dir', '/open-dir', 'POST', 'lan', 'evil', 'cross-site', 'ip', 403, false, 'nothing'],
    ['sandboxed page opens the folder', '/open-dir', 'POST', 'lo', 'null', null, 'localhost', 403, false, 'nothing'],
    ['foreign page uploads', '/upload?tag=xs', 'POST', 'lo', 'evil', 'cross-site', 'ip', 200, true, 'stored'],
    ['foreign preflight for /upload', '/upload', 'OPTIONS', 'lo', 'evil', 'cross-site', 'ip', 200, true, 'nothing'],
    ['foreign preflight for /health', '/health', 'OPTIONS', 'lo', 'evil', 'cross-site', 'ip', 200, true, 'nothing'],
    ['foreign page checks health', '/health', 'GET', 'lo', 'evil', 'cross-site', 'ip', 200, true, 'nothing'],
    ['foreign preflight for delete', '/api/delete', 'OPTIONS', 'lo', 'evil', 'cross-site', 'ip', 200, false, 'nothing'],
    ['foreign page reads the list', '/api/files', 'GET', 'lo', 'evil', 'cross-site', 'ip', 200, false, 'nothing'],
    ['foreign page reads the clients', '/api/clients', 'GET', 'lo', 'evil', 'cross-site', 'ip', 200, false, 'nothing'],
    ['foreign page reads the info', '/api/info', 'GET', 'lo', 'evil', 'cross-site', 'ip', 200, false, 'nothing'],
    ['foreign page reads the status page', '/', 'GET', 'lo', 'evil', 'cross-site', 'ip', 200, false, 'nothing'],
    ['foreign page reads the QR code', '/qrcode', 'GET', 'lo', 'evil', 'cross-site', 'ip', 200, false, 'nothing'],
    ['foreign page reads a file', '/files/types/a.jpg', 'GET', 'lo', 'evil', 'cross-site', 'ip', 200, false, 'nothing'],
    // A foreign name made to resolve here: to the browser the page is same-origin.
    ['rebound name deletes', 'del', 'POST', 'lo', 'self', 'same-origin', 'evil', 421, false, 'nothing'],
    ['rebound name opens the folder', '/open-dir', 'GET', 'lo', null, 'same-origin', 'evil', 421, false, 'nothing'],
    ['rebound name reads the list', '/api/files', 'GET', 'lan', 'self', 'same-origin', 'evil', 421, false, 'nothing'],
    ['rebound name uploads', '/upload?tag=xs', 'POST', 'lo', 'self', 'same-origin', 'evil', 421, false, 'nothing'],
    ['rebound name, preflight', '/upload', 'OPTIONS', 'lo', 'self', null, 'evil', 421, false, 'nothing'],
    ['device name without port', '/health', 'GET', 'lo', null, null, 'device', 200, true, 'nothing'],
  ];
  const results = [];
  for (const [what, route, method, peer, origin, site, host, status, cors, effect] of rows) {
    const file = join(app.uploadDir, '默认', `d${n}.jpg`);
    const path = route === 'del' ? del() : route;
    if (route === 'del') n++;
    if (effect === 'launched') await openDirFree();
    const launchedBefore = launches();
    const storedBefore = uploadedCount();
    const body = route.startsWith('/upload') && method === 'POST' ? uploadBody(`${what}.jpg`) : undefined;
    const r = await send({ peer, method, route: path, origin, site, host, body });
    if (effect === 'launched') lastLaunch = Date.now();
    assert.ok(r, `${what}: a reply`);
    results.push(what);
    assert.equal(r.status, status, `${what}: ${r.body.toString()}`);
    for (const h of CORS) assert.equal(h in r.headers, cors, `${what}: ${h}`);
    if (status === 403) assert.equal(r.body.toString(), 'cross-site request refused\n', what);
    if (status === 421) assert.equal(r.body.toString(), 'host not allowed\n', what);
    if (status >= 400) assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', what);
    if (route === 'del') assert.equal(existsSync(file), effect !== 'deleted', `${what}: the file`);
    if (effect === 'launched') {
      await waitFor(() => launches() === launchedBefore + 1, 5000, `${what}: a launch`);
      assert.equal(r.body.toString(), `${JSON.stringify({ path: app.uploadDir, success: true })}\n`, what);
    }
    assert.equal(uploadedCount(), storedBefore + (effect === 'stored' ? 1 : 0), `${what}: uploads`);
  }
  // A refused launch would have shown up by now.
  await sleep(300);
  assert.equal(launches(), rows.filter((r) => r[9] === 'launched').length);
  assert.equal(results.length, rows.length);
});

test('/open-dir starts the file manager once for calls close together, answering each alike', async () => {
  await openDirFree();
  const before = launches();
  const replies = await Promise.all([
    send({ method: 'GET', route: '/open-dir' }),
    send({ peer: 'lan', method: 'POST', route: '/open-dir' }),
  ]);
  const second = await send({ method: 'GET', route: '/open-dir' });
  lastLaunch = Date.now();
  for (const r of [...replies, second]) {
    assert.equal(r.status, 200);
    assert.equal(r.body.toString(), `${JSON.stringify({ path: app.uploadDir, success: true })}\n`);
  }
  await waitFor(() => launches() === before + 1, 5000, 'the launch');
  await sleep(300);
  assert.equal(launches(), before + 1);
  // After the period the next call launches again.
  await openDirFree();
  assert.equal((await send({ method: 'POST', route: '/open-dir', origin: 'self', site: 'same-origin' })).status, 200);
  lastLaunch = Date.now();
  await waitFor(() => launches() === before + 2, 5000, 'the second launch');
});

test('stored files never run as pages, on the LAN and in the window', async () => {
  const ui = await openUi(app);
  const listeners = {
    lan: (path) => send({ method: 'GET', route: path }).then((r) => ({ status: r.status, headers: r.headers })),
    window: (path) => ui.request(path),
  };
  for (const [where, get] of Object.entries(listeners)) {
    for (const [name, { attachment }] of Object.entries(STORED)) {
      const what = `${where} ${name}`;
      const r = await get(`/files/types/${encodeURIComponent(name)}`);
      assert.equal(r.status, 200, what);
      assert.equal(r.headers['content-security-policy'], 'sandbox', what);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', what);
      assert.equal(r.headers['content-disposition'], attachment ?? undefined, what);
    }
    // Listings, redirects and errors under /files/ carry the same headers.
    for (const [path, status] of [['/files/', 200], ['/files/types', 301], ['/files/types/missing.html', 404]]) {
      const r = await get(path);
      assert.equal(r.status, status, `${where} ${path}`);
      assert.equal(r.headers['content-security-policy'], 'sandbox', `${where} ${path}`);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', `${where} ${path}`);
    }
  }
});

test('the log file is neither served nor listed on the LAN', async () => {
  assert.ok(existsSync(join(app.uploadDir, LOG_NAME)));
  for (const peer of ['lo', 'lan']) {
    const file = await send({ peer, method: 'GET', route: `/files/${encodeURIComponent(LOG_NAME)}` });
    assert.equal(file.status, 404, peer);
    assert.equal(file.body.toString(), '404 page not found\n', peer);
    const listing = await send({ peer, method: 'GET', route: '/files/' });
    assert.equal(listing.status, 200, peer);
    const html = listing.body.toString();
    assert.ok(html.includes('types/'), html);
    assert.ok(!html.includes(LOG_NAME) && !html.includes(encodeURIComponent(LOG_NAME)), html);
  }
});
