// The LocalSend receiver and its discovery, against a LocalSend sender written from the protocol
// document. The computer runs in a namespace of its own, joined by a veth pair to this test's
// namespace, which plays the phone (with a few addresses, to be several senders).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes, X509Certificate } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { hostname } from 'node:os';
import { join } from 'node:path';
import tls from 'node:tls';
import { BIN, makeHome, startApp, waitFor, sleep } from './lib/app.mjs';
import { LS_PORT, announce, groupListener, lsRequest, prepare, senderInfo, uploadPath } from './lib/localsend.mjs';

const PC = `qv-lspc-${process.pid}`;
const PC_IP = '192.168.78.1';
const PHONE_IP = '192.168.78.2';
const OTHER_IP = '192.168.78.3';  // a second sender
const OFF_LAN_IP = '10.77.0.2';   // on the phone's side, but not on the computer's subnet
const ALIAS = hostname().trim() || 'Quorvane电脑';
const STARTED = /LocalSend 服务已启动，端口: 53317，名称: .*，指纹: ([0-9a-f]{64})\n/;

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

function certFingerprint(pem) {
  return sha256(new X509Certificate(pem).raw);
}

// The certificate the listener serves at host:port.
function servedCertificate(host, port = LS_PORT) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host, port, rejectUnauthorized: false }, () => {
      const raw = s.getPeerCertificate().raw;
      s.end();
      resolve(raw);
    });
    s.on('error', reject);
  });
}

// A register catcher: a server on addr:53317 (HTTPS with a fresh self-signed certificate, whose
// fingerprint it gives, or HTTP) recording every request.
async function registerCatcher(addr, proto, home) {
  const requests = [];
  const handler = (req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      requests.push({ method: req.method, path: req.url, body: Buffer.concat(chunks).toString('utf8') });
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(senderInfo('Catcher')));
    });
  };
  let server;
  let fingerprint;
  if (proto === 'https') {
    const key = join(home, `${addr}.key`);
    const cert = join(home, `${addr}.pem`);
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=phone'], { stdio: 'ignore' });
    server = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, handler);
    fingerprint = certFingerprint(readFileSync(cert));
  } else {
    server = http.createServer(handler);
  }
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(LS_PORT, addr, resolve); });
  return { requests, fingerprint, close: () => new Promise((r) => server.close(r)) };
}

// A TCP listener on addr:port that only counts the connections it gets.
async function connectionCounter(addr, port) {
  const counter = { connections: 0 };
  const server = net.createServer((s) => { counter.connections += 1; s.destroy(); });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, addr, resolve); });
  counter.close = () => new Promise((r) => server.close(r));
  return counter;
}

// Files stored under the alias folder, by content hash.
function storedUnder(app, tag) {
  const dir = join(app.uploadDir, tag);
  if (!existsSync(dir)) return [];
  return readdirSync(dir).map((name) => ({ name, sha: sha256(readFileSync(join(dir, name))) })).sort((a, b) => a.name.localeCompare(b.name));
}

// An upload whose body stops half-way: `then` runs while the body hangs, and decides whether the
// rest follows (true) or the connection is cut (false). Resolves with the reply status, or null.
function halfUpload(opts, path, data, then) {
  const mod = opts.proto === 'https' ? https : http;
  return new Promise((resolve) => {
    const req = mod.request({
      host: opts.host, port: LS_PORT, method: 'POST', path, agent: false, rejectUnauthorized: false,
      headers: { 'Content-Length': data.length },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', () => resolve(null));
    req.write(data.subarray(0, data.length >> 1), async () => {
      await sleep(500);  // the handler has claimed the file and is reading the body
      if (await then()) {
        req.end(data.subarray(data.length >> 1));
      } else {
        req.destroy();
      }
    });
  });
}

describe('on a LAN', () => {
  let app;
  let fingerprint;
  let group;
  before(async () => {
    ip('netns', 'add', PC);
    ip('link', 'add', 'veth-phone', 'type', 'veth', 'peer', 'name', 'veth-pc', 'netns', PC);
    ip('-n', PC, 'addr', 'add', `${PC_IP}/24`, 'dev', 'veth-pc');
    for (const a of [PHONE_IP, OTHER_IP, ...[4, 5, 6, 7, 8, 9].map((n) => `192.168.78.${n}`), OFF_LAN_IP]) {
      ip('addr', 'add', `${a}/24`, 'dev', 'veth-phone');
    }
    ip('-n', PC, 'link', 'set', 'lo', 'up');
    ip('-n', PC, 'link', 'set', 'veth-pc', 'up');
    ip('link', 'set', 'veth-phone', 'up');
    ip('route', 'add', '224.0.0.0/4', 'dev', 'veth-phone');
    // Listening before the computer starts, to see its announcement.
    group = await groupListener(PHONE_IP);
    app = await startApp({ bin: 'ip', args: ['netns', 'exec', PC, BIN], waitHttp: false });
    fingerprint = await waitFor(() => {
      if (app.proc.exitCode !== null) throw new Error(`quorvane exited early: ${app.stderr}`);
      const m = STARTED.exec(app.log());
      const port = /HTTP 服务将使用端口: (\d+)/.exec(app.log());
      if (port) app.port = Number(port[1]);
      return m && /HTTP server listening/.test(app.log()) ? m[1] : '';
    }, 10000, 'the LocalSend line');
    await waitFor(() => lsRequest({ host: PC_IP, method: 'GET', path: '/api/localsend/v2/info', timeout: 1000 }).then(() => true, () => false),
      15000, 'the LocalSend listener from the phone');
  });
  const clientIps = async () =>
    JSON.parse((await lsRequest({ proto: 'http', host: PC_IP, port: app.port, method: 'GET', path: '/api/clients' })).body).map((c) => c.ip);
  after(async () => {
    group?.close();
    try {
      await app?.stop();
      app?.cleanup();
    } finally {
      try { ip('netns', 'del', PC); } catch {}
    }
  });

  test('announces itself on the group at start, with the fingerprint of the certificate it serves', async () => {
    const own = await waitFor(() => group.messages.find((m) => m.address === PC_IP), 5000, 'the announcement');
    assert.deepEqual(own.json, {
      alias: ALIAS, version: '2.1', deviceModel: 'Linux', deviceType: 'headless', fingerprint,
      port: LS_PORT, protocol: 'https', download: false, announce: true,
    });
    assert.equal(sha256(await servedCertificate(PC_IP)), fingerprint);
    const infoV2 = await lsRequest({ host: PC_IP, method: 'GET', path: '/api/localsend/v2/info' });
    assert.deepEqual(JSON.parse(infoV2.body), {
      alias: ALIAS, version: '2.1', deviceModel: 'Linux', deviceType: 'headless', fingerprint, download: false,
    });
    const infoV1 = await lsRequest({ proto: 'http', host: PC_IP, method: 'GET', path: '/api/localsend/v1/info' });
    assert.deepEqual(JSON.parse(infoV1.body), { alias: ALIAS, deviceModel: 'Linux', deviceType: 'headless' });
    // The certificate lies beside the settings file, readable by its owner alone.
    const certFile = join(app.home, '.config', 'Quorvane', 'tls-cert.pem');
    assert.equal(certFingerprint(readFileSync(certFile)), fingerprint);
    for (const f of ['tls-cert.pem', 'tls-key.pem']) {
      assert.equal(statSync(join(app.home, '.config', 'Quorvane', f)).mode & 0o777, 0o600, f);
    }
  });

  test('answers announcements by registering with the sender, over what it announced, else on the group', async () => {
    const catchers = [await registerCatcher('192.168.78.4', 'https', app.home), await registerCatcher(OTHER_IP, 'http', app.home)];
    const quiet = await registerCatcher('192.168.78.6', 'http', app.home);
    try {
      await announce('192.168.78.4', senderInfo('Secure Phone', { protocol: 'https', fingerprint: catchers[0].fingerprint, announce: true }));
      await announce(OTHER_IP, senderInfo('Plain Phone', { protocol: 'http', announce: true }));
      // Nothing listens at .5: the answer comes on the group instead.
      await announce('192.168.78.5', senderInfo('Unreachable', { announce: true }));
      // Announcements that ask no answer, and the computer's own fingerprint, get none.
      await announce('192.168.78.6', senderInfo('Quiet', { protocol: 'http', announce: false }));
      await announce('192.168.78.6', senderInfo('Mirror', { protocol: 'http', fingerprint, announce: true }));

      for (const c of catchers) {
        await waitFor(() => c.requests.length > 0, 10000, 'the register call');
        const [r] = c.requests;
        assert.equal(r.method, 'POST');
        assert.equal(r.path, '/api/localsend/v2/register');
        assert.deepEqual(JSON.parse(r.body), {
          alias: ALIAS, version: '2.1', deviceModel: 'Linux', deviceType: 'headless', fingerprint,
          port: LS_PORT, protocol: 'https', download: false,
        });
      }
      const answer = await waitFor(() => group.messages.find((m) => m.address === PC_IP && m.json.announce === false), 10000, 'the UDP answer');
      assert.equal(answer.json.fingerprint, fingerprint);
      await sleep(1000);
      assert.equal(quiet.requests.length, 0);
      // Those the register call reached are in the client list; announcing alone puts no one there.
      const ips = await clientIps();
      for (const a of ['192.168.78.4', OTHER_IP]) assert.ok(ips.includes(a), `${a} in ${ips}`);
      for (const a of ['192.168.78.5', '192.168.78.6', PC_IP]) assert.ok(!ips.includes(a), `${a} not in ${ips}`);
    } finally {
      for (const c of [...catchers, quiet]) await c.close();
    }
  });

  test('register calls go only to the announcer on its own subnet, at 53317, with the certificate it announced', async () => {
    // With a default route the computer could reach an address off its subnet, as a forged source
    // would have it do.
    ip('-n', PC, 'route', 'add', 'default', 'via', PHONE_IP);
    const offLan = await connectionCounter(OFF_LAN_IP, LS_PORT);
    const named = await connectionCounter('192.168.78.8', 5555);
    const catchers = {
      after: await registerCatcher('192.168.78.7', 'http', app.home),
      port: await registerCatcher('192.168.78.8', 'http', app.home),
      wrongCert: await registerCatcher('192.168.78.9', 'https', app.home),
    };
    try {
      await announce(OFF_LAN_IP, senderInfo('Off LAN', { protocol: 'http', announce: true }));
      // Answers are made one at a time in order: once this one is in, the one above was decided.
      await announce('192.168.78.7', senderInfo('After', { protocol: 'http', announce: true }));
      await waitFor(() => catchers.after.requests.length > 0, 10000, 'the register call to .7');
      assert.equal(offLan.connections, 0, 'no connection off the subnet');

      await announce('192.168.78.8', { ...senderInfo('Own Port', { protocol: 'http', announce: true }), port: 5555 });
      await waitFor(() => catchers.port.requests.length > 0, 10000, 'the register call to .8:53317');
      assert.equal(catchers.port.requests[0].path, '/api/localsend/v2/register');
      assert.equal(named.connections, 0, 'nothing to the port named');

      // A certificate other than the announced fingerprint gets no request; the group answer follows.
      const answers = () => group.messages.filter((m) => m.address === PC_IP && m.json.announce === false).length;
      const before = answers();
      await announce('192.168.78.9', senderInfo('Wrong Cert', { protocol: 'https', announce: true }));
      await waitFor(() => answers() > before, 10000, 'the UDP answer');
      assert.equal(catchers.wrongCert.requests.length, 0);

      const ips = await clientIps();
      assert.ok(ips.includes('192.168.78.7') && ips.includes('192.168.78.8'), `${ips}`);
      for (const a of [OFF_LAN_IP, '192.168.78.9']) assert.ok(!ips.includes(a), `${a} not in ${ips}`);
    } finally {
      for (const c of [offLan, named, ...Object.values(catchers)]) await c.close();
      ip('-n', PC, 'route', 'del', 'default');
    }
  });

  for (const proto of ['https', 'http']) {
    test(`prepare-upload and two parallel uploads over ${proto} store both files byte for byte`, async () => {
      const alias = `Phone ${proto}`;
      const files = { a: randomBytes(3 * 1024 * 1024 + 17), b: randomBytes(200 * 1024) };
      const opts = { proto, host: PC_IP };
      const prep = await prepare(opts, alias, files, { sha: true });
      assert.equal(prep.status, 200, prep.body);
      assert.match(prep.json.sessionId, /^[0-9a-f]{32}$/);
      assert.deepEqual(Object.keys(prep.json.files).sort(), ['a', 'b']);
      for (const t of Object.values(prep.json.files)) assert.match(t, /^[0-9a-f]{32}$/);
      const replies = await Promise.all(Object.entries(files).map(([id, data]) =>
        lsRequest({ ...opts, path: uploadPath(prep.json.sessionId, id, prep.json.files[id]), body: data })));
      assert.deepEqual(replies.map((r) => [r.status, r.body]), [[200, ''], [200, '']]);

      const stored = storedUnder(app, alias);
      assert.deepEqual(stored.map((s) => s.sha).sort(), [sha256(files.a), sha256(files.b)].sort());
      assert.ok(stored.every((s) => s.name.endsWith('.bin')));
      const listed = JSON.parse((await lsRequest({ proto: 'http', host: PC_IP, port: app.port, method: 'GET', path: '/api/files' })).body);
      const mine = listed.filter((f) => f.tag === alias);
      assert.deepEqual(mine.map((f) => f.originalName).sort(), ['a.bin', 'b.bin']);
      assert.deepEqual(mine.map((f) => f.size).sort((x, y) => x - y), [files.b.length, files.a.length]);
      assert.match(app.log(), new RegExp(`收到文件: tag=${alias} name=a\\.bin size=${files.a.length}\\n`));
      // The session ended with its last file: the next sender is not blocked.
      const next = await prepare({ proto, host: PC_IP, localAddress: OTHER_IP }, 'Next', { x: Buffer.from('x') });
      assert.equal(next.status, 200);
      assert.equal((await lsRequest({ proto, host: PC_IP, localAddress: OTHER_IP,
        path: `/api/localsend/v2/cancel?sessionId=${next.json.sessionId}` })).status, 200);
    });
  }

  test('files the alias folder holds already get no token; a session with none left is 204', async () => {
    const opts = { proto: 'http', host: PC_IP };
    const old = randomBytes(64 * 1024);
    const fresh = randomBytes(64 * 1024);  // same size, other bytes
    const first = await prepare(opts, 'Album', { old }, { sha: true });
    assert.equal(first.status, 200, first.body);
    assert.equal((await lsRequest({ ...opts, path: uploadPath(first.json.sessionId, 'old', first.json.files.old), body: old })).status, 200);

    const again = await prepare(opts, 'Album', { old }, { sha: true });
    assert.equal(again.status, 204, again.body);
    const mixed = await prepare(opts, 'Album', { old, fresh }, { sha: true });
    assert.equal(mixed.status, 200, mixed.body);
    assert.deepEqual(Object.keys(mixed.json.files), ['fresh']);
    // Without a digest nothing is skipped: the sender gets a token as before.
    const bare = await prepare(opts, 'Album', { old, fresh });
    assert.deepEqual(Object.keys(bare.json.files).sort(), ['fresh', 'old']);
    assert.equal((await lsRequest({ ...opts, path: `/api/localsend/v2/cancel?sessionId=${bare.json.sessionId}` })).status, 200);
  });

  test('refusals: parameters, token, session, address, a second sender, a cut body', async () => {
    const alias = 'Refused';
    const data = randomBytes(256 * 1024);
    const opts = { proto: 'https', host: PC_IP };
    const prep = await prepare(opts, alias, { f: data });
    assert.equal(prep.status, 200);
    const { sessionId } = prep.json;
    const token = prep.json.files.f;
    const cases = [
      { what: 'no parameters', path: '/api/localsend/v2/upload', status: 400 },
      { what: 'no token', path: `/api/localsend/v2/upload?sessionId=${sessionId}&fileId=f`, status: 400 },
      { what: 'wrong token', path: uploadPath(sessionId, 'f', 'ab'.repeat(16)), status: 403 },
      { what: 'unknown file', path: uploadPath(sessionId, 'g', token), status: 403 },
      { what: 'unknown session', path: uploadPath('cd'.repeat(16), 'f', token), status: 403 },
      { what: 'another address', path: uploadPath(sessionId, 'f', token), localAddress: OTHER_IP, status: 403 },
      { what: 'GET', path: uploadPath(sessionId, 'f', token), method: 'GET', status: 405 },
      { what: 'v1 send from another address', path: `/api/localsend/v1/send?fileId=f&token=${token}`, localAddress: OTHER_IP, status: 403 },
      { what: 'cancel from another address', path: `/api/localsend/v2/cancel?sessionId=${sessionId}`, localAddress: OTHER_IP, status: 403 },
      { what: 'bad prepare body', path: '/api/localsend/v2/prepare-upload', body: '{"files":{}}', localAddress: OTHER_IP, status: 400 },
    ];
    for (const c of cases) {
      const r = await lsRequest({ ...opts, path: c.path, method: c.method, localAddress: c.localAddress, body: c.method === 'GET' ? undefined : (c.body ?? data) });
      assert.equal(r.status, c.status, `${c.what}: ${r.body}`);
    }
    const second = await prepare({ ...opts, localAddress: OTHER_IP }, 'Intruder', { z: Buffer.from('z') });
    assert.equal(second.status, 409, 'a second sender while a session is on');

    // A body cut half-way leaves nothing, and the file may be sent again.
    assert.equal(await halfUpload(opts, uploadPath(sessionId, 'f', token), data, async () => false), null);
    assert.deepEqual(storedUnder(app, alias), []);
    // The file is free again once the server has seen the cut: until then it answers 409.
    const again = await waitFor(async () => {
      const r = await lsRequest({ ...opts, path: uploadPath(sessionId, 'f', token), body: data });
      return r.status === 409 ? null : r;
    }, 10000, 'the cut file to be free again');
    assert.equal(again.status, 200);
    assert.deepEqual(storedUnder(app, alias).map((s) => s.sha), [sha256(data)]);
    // A token is good for one file once.
    assert.equal((await lsRequest({ ...opts, path: uploadPath(sessionId, 'f', token), body: data })).status, 403);
  });

  test('cancel ends the session and its unfinished file leaves nothing', async () => {
    const alias = 'Cancelled';
    const data = randomBytes(512 * 1024);
    const opts = { proto: 'http', host: PC_IP };
    const prep = await prepare(opts, alias, { f: data, g: Buffer.from('never sent') });
    assert.equal(prep.status, 200);
    const { sessionId, files } = prep.json;
    const status = await halfUpload(opts, uploadPath(sessionId, 'f', files.f), data, async () => {
      const c = await lsRequest({ ...opts, path: `/api/localsend/v2/cancel?sessionId=${sessionId}` });
      assert.equal(c.status, 200);
      return true;
    });
    assert.equal(status, 409);
    assert.deepEqual(storedUnder(app, alias), []);
    assert.equal((await lsRequest({ ...opts, path: uploadPath(sessionId, 'g', files.g), body: 'never sent' })).status, 403);
    // Another sender may start at once.
    const next = await prepare({ ...opts, localAddress: OTHER_IP }, 'After', { x: Buffer.from('x') });
    assert.equal(next.status, 200);
    await lsRequest({ ...opts, localAddress: OTHER_IP, path: `/api/localsend/v2/cancel?sessionId=${next.json.sessionId}` });
  });

  test('v1 routes map onto the same sessions', async () => {
    const opts = { proto: 'http', host: PC_IP };
    const data = randomBytes(10_000);
    const r = await lsRequest({ ...opts, path: '/api/localsend/v1/send-request', body: JSON.stringify({
      info: { alias: 'Old Phone', deviceModel: null, deviceType: 'mobile' },
      files: { one: { id: 'one', fileName: 'old.jpg', size: data.length, fileType: 'image', preview: null } },
    }) });
    assert.equal(r.status, 200);
    const tokens = JSON.parse(r.body);
    assert.deepEqual(Object.keys(tokens), ['one']);
    const sent = await lsRequest({ ...opts, path: `/api/localsend/v1/send?fileId=one&token=${tokens.one}`, body: data });
    assert.equal(sent.status, 200);
    const stored = storedUnder(app, 'Old Phone');
    assert.deepEqual(stored.map((s) => s.sha), [sha256(data)]);
    assert.match(stored[0].name, /^\d+\.jpg$/);
  });
});

describe('on loopback', () => {
  const home = makeHome();
  const configDir = join(home, '.config', 'Quorvane');
  const apps = [];
  after(async () => {
    for (const a of apps) await a.stop();
    rmSync(home, { recursive: true, force: true });
  });
  const start = async () => {
    const a = await startApp({ home });
    apps.push(a);
    await waitFor(() => /LocalSend (服务已启动|监听失败|已关闭)/.test(a.log().slice(a.log().lastIndexOf('===== 应用启动'))), 10000, 'the LocalSend line');
    return a;
  };
  const lastStart = (a) => a.log().slice(a.log().lastIndexOf('===== 应用启动'));

  test('the certificate is made once and kept; a PIN is asked when set', async () => {
    let a = await start();
    const first = STARTED.exec(lastStart(a))[1];
    const pem = readFileSync(join(configDir, 'tls-cert.pem'), 'utf8');
    await a.stop();

    mkdirSync(configDir, { recursive: true });
    writeFileSync(join(configDir, 'config.json'), JSON.stringify({ uploadDir: join(home, 'Quorvane'), pin: '482913' }));
    a = await start();
    assert.equal(STARTED.exec(lastStart(a))[1], first);
    assert.equal(readFileSync(join(configDir, 'tls-cert.pem'), 'utf8'), pem);
    assert.equal(sha256(await servedCertificate('127.0.0.1')), first);

    const opts = { proto: 'https', host: '127.0.0.1' };
    const data = Buffer.from('pin protected');
    // Wrong PINs slow down the address they come from, and no other: the cases below come from
    // 127.0.0.1.
    const wrong = [];
    for (let i = 0; i < 10; i++) wrong.push((await prepare({ ...opts, localAddress: '127.0.0.2' }, 'Guesser', { p: data }, { pin: '111111' })).status);
    assert.deepEqual(wrong.slice(0, 5), [401, 401, 401, 401, 401]);
    assert.ok(wrong.every((s) => s === 401 || s === 429), `${wrong}`);
    const cases = [
      { what: 'no PIN', pin: undefined, status: 401 },
      { what: 'empty PIN', pin: '', status: 401 },
      { what: 'wrong PIN', pin: '000000', status: 401 },
      { what: 'right PIN', pin: '482913', status: 200 },
    ];
    for (const c of cases) assert.equal((await prepare(opts, 'Pin Phone', { p: data }, { pin: c.pin })).status, c.status, c.what);
    const v1 = await lsRequest({ ...opts, path: '/api/localsend/v1/send-request', body: JSON.stringify({ info: { alias: 'x' }, files: {} }) });
    assert.equal(v1.status, 401, 'v1 cannot carry a PIN');
  });

  test('port 53317 taken, or the setting off: one line, and the rest works', async () => {
    for (const a of apps.splice(0)) await a.stop();
    const squatter = net.createServer();
    await new Promise((r) => squatter.listen(LS_PORT, '127.0.0.1', r));
    try {
      const a = await start();
      assert.match(lastStart(a), /LocalSend 监听失败\(53317\): listen tcp :53317: bind: /);
      assert.equal((await fetch(`${a.base}/health`)).status, 200);
      await a.stop();
      apps.splice(0);
    } finally {
      await new Promise((r) => squatter.close(r));
    }
    writeFileSync(join(configDir, 'config.json'), JSON.stringify({ uploadDir: join(home, 'Quorvane'), localSend: false }));
    const off = await start();
    assert.match(lastStart(off), /LocalSend 已关闭/);
    await assert.rejects(lsRequest({ proto: 'http', host: '127.0.0.1', method: 'GET', path: '/api/localsend/v2/info' }));
  });
});
