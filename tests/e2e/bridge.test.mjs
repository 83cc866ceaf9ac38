// The window's UI origin against the real binary in headless mode: the bound methods through the
// script bridge, the event stream, the upload-folder switch and who may reach any of it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { hostname, networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { startApp, makeHome, canConnect, launchBrowser, LOG_NAME } from './lib/app.mjs';
import { USED_LINK, gotoUi, openUi, rawRequest, upload } from './lib/ui.mjs';

const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a5a1cf2a0000000049454e44ae426082', 'hex');

const apps = [];
async function start(opts = {}) {
  const app = await startApp(opts);
  apps.push(app);
  return app;
}
after(async () => {
  for (const app of apps) { await app.stop(); app.cleanup(); }
});

function settingsText(app) {
  return readFileSync(join(app.home, '.config', 'Quorvane', 'config.json'), 'utf8');
}

describe('bound methods', () => {
  let app;
  let ui;
  let opened;
  before(async () => {
    const home = makeHome();
    // A stand-in for the desktop's opener that records what it was asked to open.
    const bin = join(home, 'bin');
    opened = join(home, 'opened.txt');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened}"\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    mkdirSync(join(home, 'Quorvane', '默认'), { recursive: true });
    writeFileSync(join(home, 'Quorvane', '默认', 'old.txt'), 'old');
    app = await start({ home, env: { PATH: `${bin}:${process.env.PATH}` } });
    ui = await openUi(app);
  });

  test('queries answer with their values', async () => {
    const info = await ui.call('GetServerInfo');
    assert.deepEqual(Object.keys(info.ok), ['hostname', 'ip', 'port', 'uploadDir', 'url', 'localSend']);
    assert.equal(info.ok.localSend, hostname().trim() || 'Quorvane电脑');
    assert.equal(info.ok.port, app.port);
    assert.equal(info.ok.uploadDir, app.uploadDir);
    assert.equal(info.ok.ip, '');  // only loopback here: no advertised address
    assert.equal(info.ok.url, '');

    const files = await ui.call('GetFiles');
    assert.deepEqual(files.ok.map((f) => [f.url, f.originalName, f.tag, f.size]), [['/files/默认/old.txt', 'old.txt', '默认', 3]]);
    assert.deepEqual(await ui.call('GetClients'), { ok: [] });  // the computer's own addresses are left out
    assert.deepEqual(await ui.call('GetLogPath'), { ok: app.logPath() });
    assert.deepEqual(await ui.call('GetHostname'), { ok: hostname() || 'Quorvane设备' });
  });

  test('the network check answers with its lines, with the HTTP port of this run among the listeners', async () => {
    const { ok: report } = await ui.call('RunDoctor');
    assert.ok(Array.isArray(report.lines) && report.lines.length > 0, JSON.stringify(report));
    for (const line of report.lines) {
      assert.ok(['ok', 'info', 'warn', 'mayBlock', 'blocks'].includes(line.level), JSON.stringify(line));
      assert.equal(typeof line.text, 'string');
    }
    const texts = report.lines.map((l) => l.text);
    assert.ok(texts.includes(`有程序在监听 TCP ${app.port} (HTTP)`), texts.join('\n'));
    // Only loopback here: no address a phone could use, which blocks.
    assert.ok(report.lines.some((l) => l.level === 'blocks' && l.text.startsWith('没有可用的 IPv4 地址')), texts.join('\n'));
    assert.equal(report.blocks, true);
  });

  test('methods with only a failure answer null, or the failure text', async () => {
    assert.deepEqual(await ui.call('OpenUploadDir'), { ok: null });
    assert.deepEqual(await ui.call('OpenLog'), { ok: null });
    await waitForFile(opened, 2);
    assert.deepEqual(readFileSync(opened, 'utf8').trim().split('\n').sort(), [app.logPath(), app.uploadDir].sort());

    assert.deepEqual(await ui.call('DeleteFile', '/api/x'), { error: 'invalid path' });
    assert.deepEqual(await ui.call('DeleteFile', '/files/../x'), { error: 'path escapes upload dir' });
    const missing = await ui.call('DeleteFile', '/files/默认/none.txt');
    assert.match(missing.error, /none\.txt: No such file or directory$/);
    assert.deepEqual(await ui.call('DeleteFile', '/files/默认/old.txt'), { ok: null });
    assert.equal(existsSync(join(app.uploadDir, '默认', 'old.txt')), false);
    assert.deepEqual(await ui.call('GetFiles'), { ok: [] });
  });

  test('OpenFile hands only a received file inside the folder to the opener, reached through no link', async () => {
    const dir = app.uploadDir;
    writeFileSync(join(dir, '默认', 'doc one.pdf'), '%PDF-1.4');
    symlinkSync('/etc/hostname', join(dir, '默认', 'link.txt'));
    mkdirSync(join(dir, 'outside-target'), { recursive: true });
    writeFileSync(join(dir, 'outside-target', 'x.txt'), 'x');
    symlinkSync(join(dir, 'outside-target'), join(dir, 'linked'));
    const before = existsSync(opened) ? readFileSync(opened, 'utf8') : '';
    const refused = [
      ['/api/x', 'invalid path'],
      ['/files/../x', 'path escapes upload dir'],
      ['/files/默认/../../x.txt', 'path escapes upload dir'],
      ['/files/.quorvane-tus/a.info', 'not a received file'],
      ['/files/默认', 'not a received file'],
      ['/files/默认/link.txt', /^(path escapes upload dir|not a received file)$/],
      ['/files/linked/x.txt', 'path escapes upload dir'],
      ['/files/默认/none.txt', /none\.txt: No such file or directory$/],
    ];
    for (const [url, why] of refused) {
      const { error } = await ui.call('OpenFile', url);
      if (typeof why === 'string') assert.equal(error, why, url);
      else assert.match(error ?? '', why, url);
    }
    assert.equal(existsSync(opened) ? readFileSync(opened, 'utf8') : '', before, 'nothing refused reached the opener');
    assert.deepEqual(await ui.call('OpenFile', '/files/默认/doc one.pdf'), { ok: null });
    await waitForFile(opened, before.trim().split('\n').filter(Boolean).length + 1);
    assert.equal(readFileSync(opened, 'utf8').trim().split('\n').at(-1), join(dir, '默认', 'doc one.pdf'));
  });

  test('GetAbout answers the build\'s version, address and registration number', async () => {
    assert.deepEqual(await ui.call('GetAbout'), {
      ok: { version: '1.0.0', homepage: 'https://github.com/quorvane/Quorvane', filingNumber: '' },
    });
  });

  test('headless there is no folder dialog; a missing folder fails before any dialog', async () => {
    const r = await ui.call('ChooseUploadDir');
    assert.match(r.error, /此模式下没有文件夹对话框/);
    const gone = join(app.home, 'gone');
    mkdirSync(gone);
    assert.deepEqual(await ui.call('SetUploadDir', gone), { ok: null });
    rmSync(gone, { recursive: true });
    assert.deepEqual(await ui.call('ChooseUploadDir'), { error: `default directory '${gone}' does not exist` });
  });

  test('calls that do not fit a method never reach one', async () => {
    const probe = join(app.home, 'must-not-exist');
    const cases = [
      ['NoSuchMethod', '[]', "unknown method 'NoSuchMethod'"],
      ['shutdown', '[]', "unknown method 'shutdown'"],
      ['getFiles', '[]', "unknown method 'getFiles'"],
      ['GetFiles', '[1]', 'GetFiles takes 0 argument(s), got 1'],
      ['DeleteFile', '[]', 'DeleteFile takes 1 argument(s), got 0'],
      ['SetUploadDir', JSON.stringify([probe, probe]), 'SetUploadDir takes 1 argument(s), got 2'],
      ['SetUploadDir', '[5]', 'argument 1 of SetUploadDir must be a text, got number'],
      ['SetUploadDir', '[null]', 'argument 1 of SetUploadDir must be a text, got null'],
      ['SetUploadDir', `[${JSON.stringify(probe)}`, 'malformed arguments of SetUploadDir: not JSON'],
      ['SetUploadDir', '', 'malformed arguments of SetUploadDir: not JSON'],
      ['SetUploadDir', JSON.stringify({ path: probe }), 'malformed arguments of SetUploadDir: not a JSON array'],
      ['SetUploadDir', JSON.stringify(probe), 'malformed arguments of SetUploadDir: not a JSON array'],
      ['SetKeepNames', '["true"]', 'argument 1 of SetKeepNames must be true or false, got string'],
      ['SetKeepNames', '[1]', 'argument 1 of SetKeepNames must be true or false, got number'],
      ['SetKeepNames', '[]', 'SetKeepNames takes 1 argument(s), got 0'],
    ];
    for (const [name, body, error] of cases) {
      const r = await ui.callRaw(name, body);
      assert.equal(r.status, 400, `${name} ${body}`);
      assert.deepEqual(r.reply, { error }, `${name} ${body}`);
    }
    assert.equal(existsSync(probe), false);
    assert.deepEqual(await ui.call('GetKeepNames'), { ok: false });
    // The call path takes POST only.
    const get = await ui.request('/_bridge/call/GetFiles');
    assert.equal(get.status, 405);
  });
});

describe('events', () => {
  let app;
  let ui;
  before(async () => {
    app = await start();
    ui = await openUi(app);
  });

  test('an upload and a folder switch reach every open event stream', async () => {
    const a = ui.events();
    const b = ui.events();
    await Promise.all([a.connected, b.connected]);

    const up = await upload(app, '照片.png', PNG, 'trip');
    assert.equal(up.status, 200, up.body);
    for (const stream of [a, b]) {
      const e = await stream.next('fileUploaded');
      assert.equal(e.values.length, 1);
      assert.equal(e.values[0].originalName, '照片.png');
      assert.equal(e.values[0].tag, 'trip');
      assert.match(e.values[0].url, /^\/files\/trip\/\d+\.png$/);
    }
    // The page then fetches the file through the window's own origin.
    const [rec] = (await ui.call('GetFiles')).ok;
    const file = await ui.request(encodeURI(rec.url));
    assert.equal(file.status, 200);
    assert.equal(file.headers['access-control-allow-origin'], undefined);

    const dir = join(app.home, 'second');
    assert.deepEqual(await ui.call('SetUploadDir', dir), { ok: null });
    for (const stream of [a, b]) {
      const e = await stream.next('uploadDirChanged');
      assert.deepEqual(e.values, [dir]);
    }
    // Old files are served no more: /files/ reads the new folder.
    assert.equal((await ui.request(encodeURI(rec.url))).status, 404);
    a.close();
    b.close();
  });
});

describe('SetUploadDir', () => {
  let app;
  let ui;
  let ev;
  let work;
  before(async () => {
    const home = makeHome();
    work = join(home, 'work');
    mkdirSync(work);
    app = await start({ home, cwd: work });
    ui = await openUi(app);
    ev = ui.events();
    await ev.connected;
  });
  after(() => ev.close());

  async function switchTo(path) {
    const from = ev.events.length;
    const r = await ui.call('SetUploadDir', path);
    return { r, from };
  }

  test('blank and uncreatable folders fail and change nothing', async () => {
    const before = (await ui.call('GetServerInfo')).ok.uploadDir;
    assert.deepEqual(await ui.call('SetUploadDir', ''), { error: '目录不能为空' });
    assert.deepEqual(await ui.call('SetUploadDir', ' \t\u3000\n'), { error: '目录不能为空' });
    writeFileSync(join(app.home, 'plain-file'), 'x');
    const r = await ui.call('SetUploadDir', join(app.home, 'plain-file', 'sub'));
    assert.equal(r.error, `无法创建目录: mkdir ${join(app.home, 'plain-file')}: Not a directory`);
    assert.equal((await ui.call('GetServerInfo')).ok.uploadDir, before);
    assert.equal(ev.events.filter((e) => e.name === 'uploadDirChanged').length, 0);
  });

  test('a relative path is taken from the working folder; settings, log and event carry it absolute', async () => {
    const abs = join(work, 'rel', 'sub');
    const { r, from } = await switchTo('  rel/./sub/  ');
    assert.deepEqual(r, { ok: null });
    assert.deepEqual((await ev.next('uploadDirChanged', { from })).values, [abs]);
    assert.equal((await ui.call('GetServerInfo')).ok.uploadDir, abs);
    assert.deepEqual(await ui.call('GetLogPath'), { ok: join(abs, LOG_NAME) });
    assert.deepEqual(JSON.parse(settingsText(app)), { uploadDir: abs });
    const log = readFileSync(join(abs, LOG_NAME), 'utf8');
    assert.match(log, new RegExp(`保存目录已切换: ${abs}\n.* 日志文件: ${join(abs, LOG_NAME)}\n`));
  });

  test('switching to the current folder runs the whole switch again', async () => {
    const abs = join(work, 'rel', 'sub');
    const { r, from } = await switchTo(abs);
    assert.deepEqual(r, { ok: null });
    assert.deepEqual((await ev.next('uploadDirChanged', { from })).values, [abs]);
    const log = readFileSync(join(abs, LOG_NAME), 'utf8');
    assert.equal(log.match(/保存目录已切换: /g).length, 2);
  });

  test('a folder whose log cannot be opened: the switch succeeds and the old log says why', async () => {
    const oldLog = join(work, 'rel', 'sub', LOG_NAME);
    const target = join(app.home, 'nolog');
    mkdirSync(join(target, LOG_NAME), { recursive: true });  // a folder where the log file would be
    const { r, from } = await switchTo(target);
    assert.deepEqual(r, { ok: null });
    assert.deepEqual((await ev.next('uploadDirChanged', { from })).values, [target]);
    assert.equal((await ui.call('GetServerInfo')).ok.uploadDir, target);
    assert.deepEqual(await ui.call('GetLogPath'), { ok: oldLog });
    const log = readFileSync(oldLog, 'utf8');
    assert.match(log, /切换日志目录失败: 打开日志失败: open .*: Is a directory\n/);
    assert.match(log, new RegExp(`保存目录已切换: ${target}\n.* 日志文件: ${oldLog}\n`));
  });

  test('the settings file keeps "&" escaped as \\u0026', async () => {
    const target = join(app.home, 'a&b <c>');
    const { r } = await switchTo(target);
    assert.deepEqual(r, { ok: null });
    const text = settingsText(app);
    assert.ok(text.includes('a\\u0026b \\u003cc\\u003e'), text);
    assert.deepEqual(JSON.parse(text), { uploadDir: target });
  });
});

describe('who may reach the UI origin', () => {
  let app;
  let ui;
  before(async () => {
    app = await start();
    ui = await openUi(app);
  });

  test('the session address sets a strict, script-proof cookie and leaves the secret behind', () => {
    assert.equal(ui.signIn.status, 303);
    assert.equal(ui.signIn.headers.location, '/');
    const attrs = ui.setCookie.split(';').map((s) => s.trim());
    const [, value] = /^qv_session_(?:\d+)=([0-9a-f]{64})$/.exec(attrs[0]) ?? [];
    assert.ok(value, attrs[0]);
    assert.equal(attrs[0], `qv_session_${ui.port}=${value}`);
    assert.notEqual(value, ui.secret, 'the cookie carries a secret of its own');
    assert.deepEqual(attrs.slice(1).sort(), ['HttpOnly', 'Path=/', 'SameSite=Strict']);
  });

  test('the session address opens one session; the cookie keeps admitting', async () => {
    const own = `127.0.0.1:${ui.port}`;
    for (const host of [own, `localhost:${ui.port}`]) {
      const again = await rawRequest({ port: ui.port, path: `/?session=${ui.secret}`, headers: { Host: host } });
      assert.equal(again.status, 403, host);
      assert.equal(again.body, `${USED_LINK}\n`, host);
      assert.equal(again.headers['set-cookie'], undefined, host);
    }
    // The used-up token is no cookie either.
    const tokenAsCookie = await rawRequest({ port: ui.port, path: '/', headers: { Host: own, Cookie: `qv_session_${ui.port}=${ui.secret}` } });
    assert.equal(tokenAsCookie.status, 403);
    const page = await ui.request('/');
    assert.equal(page.status, 200);
    assert.ok((await ui.call('GetServerInfo')).ok);
  });

  test('refusal table', async () => {
    const own = `127.0.0.1:${ui.port}`;
    const good = ui.cookie;
    const bad = `${good.slice(0, -1)}${good.endsWith('0') ? '1' : '0'}`;
    const call = { method: 'POST', path: '/_bridge/call/GetFiles', body: '[]' };
    const cases = [
      // [what, request, status]
      ['page with the cookie', { path: '/', headers: { Host: own, Cookie: good } }, 200],
      ['page by the name localhost', { path: '/', headers: { Host: `localhost:${ui.port}`, Cookie: good } }, 200],
      ['page without cookie', { path: '/', headers: { Host: own } }, 403],
      ['asset without cookie', { path: '/assets/logo.png', headers: { Host: own } }, 403],
      ['file without cookie', { path: '/files/x', headers: { Host: own } }, 403],
      ['QR code without cookie', { path: '/qrcode', headers: { Host: own } }, 403],
      ['events without cookie', { path: '/_bridge/events', headers: { Host: own } }, 403],
      ['call without cookie', { ...call, headers: { Host: own } }, 403],
      ['call with a wrong cookie', { ...call, headers: { Host: own, Cookie: bad } }, 403],
      ['call with a shortened cookie', { ...call, headers: { Host: own, Cookie: good.slice(0, -1) } }, 403],
      ['cookie of another port', { ...call, headers: { Host: own, Cookie: good.replace(`_${ui.port}=`, `_${ui.port + 1}=`) } }, 403],
      ['wrong session secret', { path: `/?session=${'0'.repeat(64)}`, headers: { Host: own } }, 403, USED_LINK],
      ['empty session secret', { path: '/?session=', headers: { Host: own } }, 403, USED_LINK],
      ['foreign Host (DNS rebinding)', { ...call, headers: { Host: `evil.example:${ui.port}`, Cookie: good } }, 403],
      ['Host without port', { ...call, headers: { Host: '127.0.0.1', Cookie: good } }, 403],
      ['Host with another port', { ...call, headers: { Host: `127.0.0.1:${ui.port + 1}`, Cookie: good } }, 403],
      ['session address under a foreign Host', { path: `/?session=${ui.secret}`, headers: { Host: `evil.example:${ui.port}` } }, 403],
      ['call from a foreign Origin', { ...call, headers: { Host: own, Cookie: good, Origin: 'http://evil.example' } }, 403],
      ['call from an opaque Origin', { ...call, headers: { Host: own, Cookie: good, Origin: 'null' } }, 403],
      ['call from another local port', { ...call, headers: { Host: own, Cookie: good, Origin: `http://127.0.0.1:${ui.port + 1}` } }, 403],
      ['call from the own Origin', { ...call, headers: { Host: own, Cookie: good, Origin: `http://${own}` } }, 200],
      ['call without Origin', { ...call, headers: { Host: own, Cookie: good } }, 200],
    ];
    for (const [what, req, status, refusal = 'forbidden'] of cases) {
      const r = await rawRequest({ port: ui.port, ...req });
      assert.equal(r.status, status, what);
      if (status === 403) {
        assert.equal(r.body, `${refusal}\n`, what);
        assert.equal(r.headers['set-cookie'], undefined, what);
      }
    }
    // A refused call never reached the method.
    const probe = join(app.home, 'refused');
    const refused = await rawRequest({ port: ui.port, method: 'POST', path: '/_bridge/call/SetUploadDir', body: JSON.stringify([probe]),
      headers: { Host: own, Cookie: good, Origin: 'http://evil.example' } });
    assert.equal(refused.status, 403);
    assert.equal(existsSync(probe), false);
  });

  test('the page carries the bridge; other paths go to the fallback', async () => {
    for (const path of ['/', '/index.html']) {
      const r = await ui.request(path);
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
      const at = r.body.indexOf('<script>(function () {');
      assert.ok(at > 0 && at < r.body.indexOf('<script', at + 1), 'bridge script is the first script');
      assert.ok(r.body.includes("Object.defineProperty(window, 'qv'"));
    }
    const logo = await ui.request('/assets/logo.png');
    assert.equal(logo.status, 200);
    assert.equal(logo.headers['content-type'], 'image/png');
    const qr = await ui.request('/qrcode');
    assert.equal(qr.status, 200);
    assert.equal(qr.headers['content-type'], 'image/png');
    const none = await ui.request('/nothing-here');
    assert.equal(none.status, 404);
    assert.equal(none.body, '404 page not found\n');
  });

  test('the secret stays out of the log file and the settings file', async () => {
    await ui.call('SetUploadDir', app.uploadDir);  // writes the settings file and more log lines
    assert.ok(app.log().includes('保存目录已切换'));
    assert.equal(app.log().includes(ui.secret), false);
    assert.equal(settingsText(app).includes(ui.secret), false);
    assert.equal(app.stderr.includes(ui.secret), false);
  });

  test('SIGTERM and SIGINT end headless mode through the shutdown hook with exit status 0', async () => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const other = await start();
      await openUi(other);
      assert.deepEqual(await other.stop(signal), { code: 0, signal: null }, signal);
      assert.match(other.log(), /===== 应用退出 =====\n$/, signal);
    }
  });

  test('the UI listener answers on loopback only', async (t) => {
    // Give this namespace a second address; only where the test made the namespace itself.
    if (Object.keys(networkInterfaces()).some((n) => n !== 'lo')) {
      t.skip('not inside a test network namespace');
      return;
    }
    const other = '10.213.0.1';
    execFileSync('ip', ['addr', 'add', `${other}/32`, 'dev', 'lo']);
    try {
      assert.equal(await canConnect(app.port, other), true, 'the LAN service answers on the new address');
      assert.equal(await canConnect(ui.port, other), false);
      assert.equal(await canConnect(ui.port, '127.0.0.1'), true);
    } finally {
      execFileSync('ip', ['addr', 'del', `${other}/32`, 'dev', 'lo']);
    }
  });
});

describe('the page-side bridge in a browser', () => {
  let app;
  let browser;
  before(async () => {
    app = await start();
    browser = await launchBrowser();
  });
  after(async () => { await browser?.close(); });

  test('window.qv calls methods, rejects with the plain failure text and delivers events', async () => {
    const page = await browser.newPage();
    await gotoUi(page, app);  // the browser itself exchanges the session address
    assert.equal(new URL(page.url()).search, '', 'the secret is gone from the address');
    const got = await page.evaluate(async (dir) => {
      const seen = [];
      window.qv.on('uploadDirChanged', (...values) => seen.push(values));
      // The stream opens with the first listener; give it a moment to connect.
      await new Promise((r) => setTimeout(r, 500));
      const info = await window.qv.call('GetServerInfo');
      let rejection;
      try { await window.qv.call('SetUploadDir', '  '); } catch (e) { rejection = e; }
      const switched = await window.qv.call('SetUploadDir', dir);
      for (let i = 0; i < 100 && !seen.length; i++) await new Promise((r) => setTimeout(r, 50));
      return { info, rejection, switched, seen, cookie: document.cookie, frozen: Object.isFrozen(window.qv) };
    }, join(app.home, 'from-browser'));
    assert.equal(got.info.port, app.port);
    assert.equal(got.rejection, '目录不能为空');
    assert.equal(got.switched, null);
    assert.deepEqual(got.seen, [[join(app.home, 'from-browser')]]);
    assert.equal(got.cookie, '', 'the session cookie is out of the script\'s reach');
    assert.equal(got.frozen, true);
  });
});

async function waitForFile(path, lines) {
  for (let i = 0; i < 200; i++) {
    if (existsSync(path) && readFileSync(path, 'utf8').trim().split('\n').length >= lines) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${path} did not get ${lines} lines`);
}
