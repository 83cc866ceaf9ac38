// The desktop page and its media viewer in Chromium, against the real program in headless mode.
import { test, before, after, afterEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser, waitFor, sleep } from './lib/app.mjs';
import { artifactsDir, emit, installStubBridge, makePng, servePage } from './lib/page.mjs';
import { gotoUi } from './lib/ui.mjs';

const SHOTS = artifactsDir();
const DESKTOP = { width: 1280, height: 800 };
const NARROW = { width: 800, height: 900 };

let browser;
const apps = [];
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser?.close();
  for (const app of apps) { await app.stop(); app.cleanup(); }
});

// Pages left open keep polling; each group closes its own when its tests are done.
const contexts = new Set();
async function closePages() {
  for (const c of contexts) await c.close().catch(() => {});
  contexts.clear();
}

async function start(opts) {
  const app = await startApp(opts);
  apps.push(app);
  return app;
}

// Opens the page of `app` and waits for its first refresh. Bridge calls are recorded in page.calls
// (method name and arguments, as they reach the program).
async function openPage(app, { viewport = DESKTOP, beforeLoad } = {}) {
  const context = await browser.newContext({ viewport });
  contexts.add(context);
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.calls = [];
  page.on('request', (r) => {
    const m = /\/_bridge\/call\/(\w+)$/.exec(new URL(r.url()).pathname);
    if (m) page.calls.push([m[1], ...JSON.parse(r.postData() || '[]')]);
  });
  if (beforeLoad) await beforeLoad(page);
  await gotoUi(page, app);
  if (!beforeLoad) await waitFor(() => text(page, '#hostName').then((t) => t !== '—'), 10000, 'the first refresh');
  return page;
}

const text = (page, sel) => page.locator(sel).first().textContent();
const visible = (page, sel) => page.locator(sel).first().isVisible();
const toastText = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  return t.classList.contains('show') ? t.textContent : '';
});
const waitToast = (page, want) => waitFor(async () => (await toastText(page)) === want, 10000, `toast "${want}"`);

async function upload(app, name, bytes, tag) {
  const form = new FormData();
  form.append('file', new Blob([bytes]), name);
  if (tag !== undefined) form.append('tag', tag);
  const res = await fetch(`${app.base}/upload`, { method: 'POST', body: form });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

const cardCount = (page) => page.locator('#fileGrid .card').count();
// The About box's shown rows, each as its texts.
const aboutRows = (page) => page.locator('#aboutMask .row').evaluateAll((els) => els.filter((e) => !e.hidden)
  .map((e) => e.innerText.split('\n').map((s) => s.trim()).filter(Boolean)));

describe('side panel and refresh', () => {
  afterEach(closePages);
  test('initial texts before the first answer, then host, address, folder and QR code', async () => {
    const app = await start();
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await openPage(app, {
      beforeLoad: (p) => p.route('**/_bridge/call/GetServerInfo', async (route) => { await held; await route.continue(); }),
    });
    await page.waitForLoadState('domcontentloaded');
    const initial = await page.evaluate(() => Object.fromEntries(
      ['svcStatusText', 'hostName', 'serverUrl', 'udpText', 'dirPath', 'clientList', 'fileCount', 'fileGrid']
        .map((id) => [id, document.getElementById(id).textContent])));
    assert.deepEqual(initial, {
      svcStatusText: '服务运行中', hostName: '—', serverUrl: '…', udpText: 'UDP 已就绪 (端口 5001)',
      dirPath: '保存目录：…', clientList: '暂无客户端连接', fileCount: '0', fileGrid: '暂无文件',
    });
    assert.equal(await page.getAttribute('#qr', 'src'), null, 'no QR picture before the first refresh');
    assert.equal(await page.title(), 'Quorvane');
    const titles = await page.evaluate(() => Object.fromEntries(
      ['svcStatus', 'btnChooseDirTop', 'serverUrl', 'btnCopy'].map((id) => [id, document.getElementById(id).title])));
    assert.deepEqual(titles, {
      svcStatus: '服务状态', btnChooseDirTop: '更改图片/视频与日志的保存目录', serverUrl: '点击复制', btnCopy: '复制地址',
    });
    const buttons = await page.locator('.actions button').allTextContents();
    assert.deepEqual(buttons.map((b) => b.trim()), ['打开保存目录', '更改保存路径', '日志文件', '刷新', '关于']);

    release();
    await waitFor(() => text(page, '#hostName').then((t) => t !== '—'), 10000, 'the host name');
    assert.equal(await text(page, '#hostName'), hostname() || 'Quorvane设备');
    // Only loopback in this namespace: no advertised address, so no server URL.
    assert.equal(await text(page, '#serverUrl'), '');
    // The name the LocalSend app lists, under the address.
    assert.equal(await text(page, '#localSendLine'), `LocalSend: ${hostname().trim() || 'Quorvane电脑'}`);
    assert.equal(await visible(page, '#localSendLine'), true);
    assert.equal(await text(page, '#dirPath'), `保存目录：${app.uploadDir}`);
    const qr = await waitFor(() => page.evaluate(() => {
      const img = document.getElementById('qr');
      return img.complete && img.naturalWidth ? { src: img.getAttribute('src'), w: img.naturalWidth } : null;
    }), 10000, 'the QR picture');
    assert.deepEqual(qr, { src: '/qrcode', w: 256 });
    assert.equal(await text(page, '#svcStatusText'), '服务运行中');
    await page.screenshot({ path: join(SHOTS, 'page-empty-1280x800.png') });
    await page.setViewportSize(NARROW);
    await page.screenshot({ path: join(SHOTS, 'page-empty-800x900.png'), fullPage: true });
    assert.deepEqual(page.errors, []);
  });

  test('a failed refresh turns the pill red and keeps the panels; the next good one turns it green', async () => {
    const app = await start();
    const page = await openPage(app);
    const host = await text(page, '#hostName');
    await page.route('**/_bridge/call/GetServerInfo', (route) => route.fulfill({ json: { error: 'boom' } }));
    await page.click('#btnRefreshTop');
    await waitFor(() => page.locator('#svcStatus.off').count(), 5000, 'the red pill');
    assert.equal(await text(page, '#svcStatusText'), '服务已停止');
    assert.equal(await text(page, '#hostName'), host);
    await page.unroute('**/_bridge/call/GetServerInfo');
    await page.click('#btnRefreshTop');
    await waitFor(async () => (await page.locator('#svcStatus.off').count()) === 0, 5000, 'the green pill');
    assert.equal(await text(page, '#svcStatusText'), '服务运行中');

    // The program goes away: the periodic refresh notices it by itself.
    await app.stop();
    await waitFor(() => page.locator('#svcStatus.off').count(), 15000, 'the red pill after the stop');
    assert.equal(await text(page, '#svcStatusText'), '服务已停止');
    assert.equal(await text(page, '#hostName'), host);
  });

  test('client list leaves out the own addresses and shows the rest as text in order', async () => {
    const app = await start();
    const clients = [
      { ip: '192.168.1.7', lastActive: '2024-05-01T10:11:12.345+08:00' },
      { ip: '192.168.1.5', lastActive: '2024-05-01T10:11:13Z' },
      { ip: '127.0.0.1', lastActive: '2024-05-01T10:11:13Z' },
      { ip: '::1', lastActive: '2024-05-01T10:11:13Z' },
      { ip: 'localhost', lastActive: '2024-05-01T10:11:13Z' },
      { ip: '127.0.0.2', lastActive: '2024-05-01T23:59:59Z' },
      { ip: '<b>x</b>', lastActive: 'not a time' },
      {},
    ];
    const page = await openPage(app, {
      beforeLoad: async (p) => {
        await p.route('**/_bridge/call/GetServerInfo', async (route) => {
          const real = await (await route.fetch()).json();
          await route.fulfill({ json: { ok: { ...real.ok, url: 'http://192.168.1.5:5000' } } });
        });
        await p.route('**/_bridge/call/GetClients', (route) => route.fulfill({ json: { ok: clients } }));
      },
    });
    await waitFor(() => page.locator('#clientList .chip').count(), 10000, 'the client chips');
    const chips = await page.locator('#clientList .chip').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.chip-ip').textContent, e.querySelector('.chip-time').textContent]));
    const time = (t) => new Date(t).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
    assert.deepEqual(chips, [
      ['192.168.1.7', time('2024-05-01T10:11:12.345+08:00')],
      ['127.0.0.2', time('2024-05-01T23:59:59Z')],
      ['<b>x</b>', ''],
      ['', ''],
    ]);
    assert.equal(await page.locator('#clientList b').count(), 0, 'an address is never markup');
    assert.match(chips[0][1], /^\d\d:\d\d:\d\d$/);

    // Nothing left after the filter: the empty note again.
    await page.unroute('**/_bridge/call/GetClients');
    await page.route('**/_bridge/call/GetClients', (route) =>
      route.fulfill({ json: { ok: [{ ip: '192.168.1.5', lastActive: '2024-05-01T10:11:13Z' }] } }));
    await page.click('#btnRefreshTop');
    await waitFor(async () => (await text(page, '#clientList')) === '暂无客户端连接', 10000, 'the empty note');
  });

  test('copy button and address box copy the server URL', async () => {
    const app = await start();
    const page = await openPage(app, {
      beforeLoad: (p) => p.route('**/_bridge/call/GetServerInfo', async (route) => {
        const real = await (await route.fetch()).json();
        await route.fulfill({ json: { ok: { ...real.ok, url: 'http://192.168.1.5:5000' } } });
      }),
    });
    await waitFor(async () => (await text(page, '#serverUrl')) === 'http://192.168.1.5:5000', 10000, 'the URL');
    await page.click('#btnCopy');
    await waitToast(page, '地址已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://192.168.1.5:5000');

    await page.evaluate(() => navigator.clipboard.writeText('other'));
    await page.click('#serverUrl');
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'http://192.168.1.5:5000');

    // A refused clipboard: the button says so with the address, the box stays silent.
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      toast('');
    });
    await page.click('#btnCopy');
    await waitToast(page, '复制失败：http://192.168.1.5:5000');
    await page.evaluate(() => toast('marker'));
    await page.click('#serverUrl');
    await sleep(300);
    assert.equal(await toastText(page), 'marker');
  });

  test('About dialog shows the product data and closes by button, background and Escape', async () => {
    const app = await start();
    const page = await openPage(app);
    const mask = '#aboutMask';
    assert.equal(await visible(page, mask), false);
    await page.click('#btnAboutTop');
    assert.equal(await visible(page, mask), true);
    assert.equal(await text(page, '#aboutTitle'), 'Quorvane');
    // The build's values; no registration number in this build, so no row for it.
    assert.deepEqual(await aboutRows(page), [['版本', 'v1.0.0'], ['下载地址', 'https://github.com/quorvane/Quorvane']]);
    const link = await page.locator('#aboutDownload a').evaluate((a) => ({ href: a.href, target: a.target, text: a.textContent }));
    assert.deepEqual(link, { href: 'https://github.com/quorvane/Quorvane', target: '_blank', text: 'https://github.com/quorvane/Quorvane' });
    assert.match(await text(page, '#aboutMask .about-sub'), / · 局域网文件传输$/);
    assert.equal(await text(page, '#aboutMask .note'), '纯局域网工具 · 数据不上传云端。');

    await page.click('#aboutMask .dialog h2'); // inside the dialog: stays
    assert.equal(await visible(page, mask), true);
    await page.mouse.click(10, 10); // the overlay outside the dialog
    assert.equal(await visible(page, mask), false);
    await page.click('#btnAboutTop');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, mask), false);
    await page.keyboard.press('Escape'); // also harmless while closed
    await page.click('#btnAboutTop');
    await page.click('#btnAboutClose');
    assert.equal(await visible(page, mask), false);
  });
});

describe('actions', () => {
  afterEach(closePages);
  // A stand-in desktop opener that notes what it was asked to open.
  function fakeOpener(home) {
    const bin = join(home, 'bin');
    mkdirSync(bin, { recursive: true });
    const log = join(home, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    return { bin, opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
  }

  test('open folder and open log report success with the path', async () => {
    const home = mkdtempSync(join(tmpdir(), 'qv-page-'));
    const opener = fakeOpener(home);
    const app = await start({ home, env: { PATH: `${opener.bin}:${process.env.PATH}` } });
    const page = await openPage(app);
    await page.click('#btnOpenDirTop');
    await waitToast(page, '已打开目录');
    await page.click('#btnLogTop');
    await waitToast(page, `已打开日志：${app.logPath()}`);
    await waitFor(() => opener.opened().length === 2, 5000, 'the opener');
    assert.deepEqual(opener.opened(), [app.uploadDir, app.logPath()]);
  });

  test('open folder and open log report failure; the log failure names the path', async () => {
    const home = mkdtempSync(join(tmpdir(), 'qv-page-'));
    mkdirSync(join(home, 'empty-bin'));
    const app = await start({ home, env: { PATH: join(home, 'empty-bin') } }); // no opener anywhere
    const page = await openPage(app);
    await page.click('#btnOpenDirTop');
    await waitToast(page, '打开失败');
    await page.click('#btnLogTop');
    await waitToast(page, `打开失败，可手动打开：${app.logPath()}`);
    // Without a log path, the failure text itself.
    await page.route('**/_bridge/call/GetLogPath', (route) => route.fulfill({ json: { error: 'x' } }));
    await page.route('**/_bridge/call/OpenLog', (route) => route.fulfill({ json: { error: '日志尚未初始化' } }));
    await page.click('#btnLogTop');
    await waitToast(page, '打开失败: 日志尚未初始化');
  });

  test('"手机连不上？" runs the network check and lists its lines as text, coloured by level', async () => {
    const app = await start();
    const page = await openPage(app);
    assert.equal(await visible(page, '#doctorLines'), false);
    await page.click('#btnDoctor');
    await waitFor(() => visible(page, '#doctorLines'), 20000, 'the check lines');
    const lines = await page.locator('#doctorLines li').evaluateAll((els) => els.map((e) => [e.className, e.textContent]));
    assert.ok(lines.some(([, t]) => t === `有程序在监听 TCP ${app.port} (HTTP)`), JSON.stringify(lines));
    // Only loopback in this namespace: no address for a phone, a blocking line and the red summary.
    assert.ok(lines.some(([c, t]) => c === 'doctor-line blocks' && t.startsWith('没有可用的 IPv4 地址')), JSON.stringify(lines));
    assert.equal(await text(page, '#doctorSummary'), '有东西挡住了手机：按标红的行放行后再试');
    assert.equal(await text(page, '#btnDoctor'), '检查网络');

    // What the program says is shown as text, never as markup; an unknown level is plain info.
    await page.route('**/_bridge/call/RunDoctor', (route) => route.fulfill({
      json: { ok: { lines: [{ level: '<b>', text: '<img src=x onerror="window.hit=1">' }], blocks: false } },
    }));
    await page.click('#btnDoctor');
    await waitFor(async () => (await text(page, '#doctorSummary')) === '没有发现挡住手机的设置', 10000, 'the second check');
    assert.deepEqual(await page.locator('#doctorLines li').evaluateAll((els) => els.map((e) => [e.className, e.textContent])),
      [['doctor-line info', '<img src=x onerror="window.hit=1">']]);
    assert.equal(await page.locator('#doctorLines img').count(), 0);
    assert.deepEqual(page.errors, []);
  });

  test('changing the folder without a folder dialog: typed path, cancel, refusal', async () => {
    const app = await start();
    await upload(app, 'old.png', makePng(20, 20));
    const page = await openPage(app);
    await waitFor(async () => (await cardCount(page)) === 1, 10000, 'the old file');

    await page.click('#btnChooseDirTop');
    await waitFor(() => visible(page, '#dirMask'), 5000, 'the folder entry');
    assert.equal(await page.inputValue('#dirInput'), app.uploadDir, 'prefilled with the current folder');
    await page.click('#btnDirCancel');
    await waitToast(page, '已取消');
    assert.equal(await visible(page, '#dirMask'), false);

    // A relative path is refused in the page; the program is not asked.
    await page.click('#btnChooseDirTop');
    await waitFor(() => visible(page, '#dirMask'), 5000, 'the folder entry');
    await page.screenshot({ path: join(SHOTS, 'folder-entry-1280x800.png') });
    await page.fill('#dirInput', 'relative/dir');
    await page.click('#btnDirOk');
    assert.notEqual(await text(page, '#dirError'), '');
    assert.ok(!page.calls.some((c) => c[0] === 'SetUploadDir'));

    // The program refuses: the toast carries its text and the entry stays open for a correction.
    const blocker = join(app.home, 'a-file');
    writeFileSync(blocker, 'x');
    await page.fill('#dirInput', join(blocker, 'sub'));
    await page.click('#btnDirOk');
    await waitFor(async () => (await toastText(page)).startsWith('更改保存路径失败: 无法创建目录: '), 10000, 'the refusal');
    assert.equal(await visible(page, '#dirMask'), true);
    assert.equal(await text(page, '#dirPath'), `保存目录：${app.uploadDir}`);

    const target = join(app.home, '新 文件夹 #2');
    await page.fill('#dirInput', `  ${target}/ `);
    await page.press('#dirInput', 'Enter');
    await waitToast(page, `保存路径已更改：${target}`);
    assert.equal(await visible(page, '#dirMask'), false);
    assert.equal(await text(page, '#dirPath'), `保存目录：${target}`);
    await waitFor(async () => (await cardCount(page)) === 0, 10000, 'the empty grid of the new folder');
    assert.equal(await text(page, '#fileCount'), '0');
    const settings = JSON.parse(readFileSync(join(app.home, '.config', 'Quorvane', 'config.json'), 'utf8'));
    assert.ok(JSON.stringify(settings).includes(target));
    assert.ok(page.calls.some((c) => c[0] === 'SetUploadDir' && c[1] === `${target}/`));
  });

  test('a typed folder holding other files asks first: declined switches nothing, accepted switches', async () => {
    const app = await start();
    const page = await openPage(app);
    const theirs = join(app.home, 'Downloads');
    mkdirSync(join(theirs, 'papers'), { recursive: true });
    writeFileSync(join(theirs, 'papers', 'tax.pdf'), 'theirs');
    const switches = () => page.calls.filter((c) => c[0] === 'SetUploadDir').length;

    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await page.click('#btnChooseDirTop');
    await waitFor(() => visible(page, '#dirMask'), 5000, 'the folder entry');
    await page.fill('#dirInput', theirs);
    await page.click('#btnDirOk');
    await waitToast(page, '已取消');
    assert.match(asked, /已有其他文件（例如“papers”）/);
    assert.equal(switches(), 0);
    assert.equal(await visible(page, '#dirMask'), true, 'the entry stays open for another folder');

    page.once('dialog', (d) => d.accept());
    await page.click('#btnDirOk');
    await waitToast(page, `保存路径已更改：${theirs}`);
    assert.equal(switches(), 1);
    assert.equal(await text(page, '#dirPath'), `保存目录：${theirs}`);
  });
});

describe('keep names switch', () => {
  afterEach(closePages);
  test('switching it calls the bridge, saves the setting and survives a restart with the sender\'s names', async () => {
    const home = mkdtempSync(join(tmpdir(), 'qv-page-'));
    const config = join(home, '.config', 'Quorvane', 'config.json');
    let app = await start({ home });
    let page = await openPage(app);
    const box = page.locator('#keepNames');
    assert.equal((await text(page, '.keep-row')).trim(), '保留原文件名');
    assert.equal(await box.isChecked(), false);
    await upload(app, '海边 日落.JPG', makePng(90, 60, { from: [251, 191, 36], to: [239, 68, 68] }), '旅行');

    await page.locator('.keep-row').click();
    await waitToast(page, '已开启保留原文件名');
    assert.deepEqual(page.calls.filter((c) => c[0] === 'SetKeepNames'), [['SetKeepNames', true]]);
    assert.equal(await box.isChecked(), true);
    assert.equal(readFileSync(config, 'utf8'), '{\n  "uploadDir": "",\n  "keepNames": true\n}');
    const kept = await upload(app, '合同 2024.PDF', Buffer.from('%PDF-1.4\n'), '文档');
    assert.equal(kept.filename, '合同 2024.pdf');
    await page.context().close();
    contexts.clear();
    assert.equal((await app.stop()).code, 0);

    app = await start({ home });
    page = await openPage(app);
    await waitFor(() => page.locator('#keepNames').isChecked(), 10000, 'the switch read from the settings');
    await waitFor(async () => (await cardCount(page)) === 2, 10000, 'the cards');
    const names = await page.locator('#fileGrid .name').allTextContents();
    assert.deepEqual(names.sort(), ['合同 2024.PDF', '海边 日落.JPG']);
    await waitFor(() => page.locator('#fileGrid img').evaluateAll((imgs) => imgs.every((i) => i.complete)), 10000, 'the thumbnails');
    await page.screenshot({ path: join(SHOTS, 'page-keep-names-after-restart-1280x800.png') });
    const status = await page.context().newPage();
    await status.goto(`${app.base}/`);
    const statusText = await status.locator('body').textContent();
    assert.ok(statusText.includes('海边 日落.JPG') && statusText.includes('合同 2024.PDF'), statusText);
    await status.screenshot({ path: join(SHOTS, 'status-keep-names-after-restart.png'), fullPage: true });

    // A failed switch shows why and puts the box back.
    await page.route('**/_bridge/call/SetKeepNames', (route) => route.fulfill({ json: { error: 'boom' } }));
    await page.locator('#keepNames').click();
    await waitToast(page, '设置失败: boom');
    assert.equal(await page.locator('#keepNames').isChecked(), true);
    await page.unroute('**/_bridge/call/SetKeepNames');
    await page.locator('#keepNames').click();
    await waitToast(page, '已关闭保留原文件名');
    assert.equal(readFileSync(config, 'utf8'), '{\n  "uploadDir": ""\n}');
    assert.deepEqual(page.errors, []);
  });
});

describe('start at login switch', () => {
  afterEach(closePages);
  test('switching it writes the autostart entry and removes it again', async () => {
    const app = await start();
    const entry = join(app.home, '.config', 'autostart', 'io.github.quorvane.Quorvane.desktop');
    const page = await openPage(app);
    assert.equal((await text(page, '.autostart-row')).trim(), '登录时启动');
    await waitFor(() => page.calls.some((c) => c[0] === 'GetAutostart'), 10000, 'the switch read');
    assert.equal(await page.locator('#autostart').isChecked(), false);
    await page.locator('.autostart-row').click();
    await waitToast(page, '已开启登录时启动');
    assert.equal(await page.locator('#autostart').isChecked(), true);
    assert.match(readFileSync(entry, 'utf8'), /^Exec=.* --background$/m);
    await page.locator('#autostart').click();
    await waitToast(page, '已关闭登录时启动');
    assert.equal(existsSync(entry), false);
    assert.deepEqual(page.errors, []);
  });
});

describe('pause button', () => {
  afterEach(closePages);
  test('pausing and resuming from the page and from elsewhere: the pill, the button and the UDP line follow', async () => {
    const app = await start();
    const page = await openPage(app);
    const shown = () => page.evaluate(() => ({
      pill: document.getElementById('svcStatusText').textContent,
      paused: document.getElementById('svcStatus').classList.contains('paused'),
      button: document.getElementById('pauseText').textContent,
      pressed: document.getElementById('btnPause').getAttribute('aria-pressed'),
      udp: document.getElementById('udpText').textContent,
    }));
    const running = { pill: '服务运行中', paused: false, button: '暂停接收', pressed: 'false', udp: 'UDP 已就绪 (端口 5001)' };
    const paused = { pill: '已暂停接收', paused: true, button: '继续接收', pressed: 'true', udp: 'UDP 发现已暂停 (端口 5001)' };
    assert.deepEqual(await shown(), running);

    await page.locator('#btnPause').click();
    await waitToast(page, '已暂停接收');
    assert.deepEqual(await shown(), paused);
    assert.deepEqual(page.calls.filter((c) => c[0] === 'SetPaused'), [['SetPaused', true]]);
    const refused = await fetch(`${app.base}/upload`, { method: 'POST', body: new FormData() });
    assert.equal(refused.status, 503);
    await page.screenshot({ path: join(SHOTS, 'page-paused-1280x800.png') });

    // Resumed elsewhere (the tray, the command line), not by the button: the event brings the page along.
    await page.evaluate(() => window.qv.call('SetPaused', false));
    await waitFor(async () => (await shown()).button === '暂停接收', 5000, 'the resumed button');
    assert.deepEqual(await shown(), running);

    // A failed switch says why and changes nothing.
    await page.route('**/_bridge/call/SetPaused', (route) => route.fulfill({ json: { error: 'boom' } }));
    await page.locator('#btnPause').click();
    await waitToast(page, '设置失败: boom');
    assert.deepEqual(await shown(), running);
    assert.deepEqual(page.errors, []);
  });
});

describe('background switch', () => {
  afterEach(closePages);
  test('switching it saves `background`, which the next run reads back', async () => {
    const home = mkdtempSync(join(tmpdir(), 'qv-page-'));
    const config = join(home, '.config', 'Quorvane', 'config.json');
    let app = await start({ home });
    let page = await openPage(app);
    const row = page.locator('.background-row');
    assert.equal((await row.textContent()).trim(), '关闭窗口后继续接收');
    assert.equal(await page.locator('#background').isChecked(), false);
    await row.click();
    await waitToast(page, '关闭窗口后继续接收: 开启');
    assert.deepEqual(page.calls.filter((c) => c[0] === 'SetBackground'), [['SetBackground', true]]);
    assert.equal(readFileSync(config, 'utf8'), '{\n  "uploadDir": "",\n  "background": true\n}');
    await closePages();
    assert.equal((await app.stop()).code, 0);

    app = await start({ home });
    page = await openPage(app);
    await waitFor(() => page.locator('#background').isChecked(), 10000, 'the switch read from the settings');
    await page.locator('#background').click();
    await waitToast(page, '关闭窗口后继续接收: 关闭');
    assert.equal(readFileSync(config, 'utf8'), '{\n  "uploadDir": ""\n}');
    assert.deepEqual(page.errors, []);
  });
});

describe('file grid', () => {
  afterEach(closePages);
  test('an upload shows the toast and its card; odd names are text and thumbnails load', async () => {
    const app = await start();
    const page = await openPage(app);
    await upload(app, 'first.png', makePng(64, 48, { from: [251, 191, 36], to: [239, 68, 68] }), '旅行');
    await waitToast(page, '收到新文件');
    await waitFor(async () => (await cardCount(page)) === 1, 3000, 'the card from the event');

    const name = `<img src=x onerror=window.pwned=1>假期 & 'y' #1.png`;
    const tag = '相册 #1 %25 &';
    const rec = await upload(app, name, makePng(120, 90), tag);
    await waitFor(async () => (await cardCount(page)) === 2, 5000, 'the second card');
    assert.equal(await text(page, '#fileCount'), '2');
    const card = page.locator('#fileGrid .card').first();
    assert.equal(await card.locator('.name').textContent(), name);
    assert.equal(await card.locator('.name').getAttribute('title'), name);
    assert.equal(await card.locator('.tag').textContent(), tag);
    assert.equal(await page.locator('#fileGrid .info img').count(), 0, 'a name is never markup');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.match(await card.locator('.meta').textContent(), /^\d+(\.\d)? (B|KB) · \d\d:\d\d:\d\d$/);
    assert.equal(await card.locator('.del').getAttribute('data-url'), rec.url);
    const img = card.locator('.thumb img');
    assert.equal(await img.getAttribute('src'),
      rec.url.split('/').map(encodeURIComponent).join('/'));
    assert.ok((await img.getAttribute('src')).includes('%E7%9B%B8%E5%86%8C%20%231%20%2525%20%26'));
    await waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth === 120), 10000, 'the thumbnail');
    await waitFor(() => page.locator('#fileGrid .card').nth(1).locator('img').evaluate((i) => i.naturalWidth === 64), 10000, 'the first thumbnail');
    assert.deepEqual(page.errors, []);
  });

  test('a file on disk named with spaces, # and Chinese text loads its thumbnail', async () => {
    const home = mkdtempSync(join(tmpdir(), 'qv-page-'));
    const dir = join(home, 'Quorvane', '我的 相册#1');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, '海边 #2 100%.png'), makePng(40, 30));
    const app = await start({ home });
    const page = await openPage(app);
    await waitFor(async () => (await cardCount(page)) === 1, 10000, 'the card');
    const img = page.locator('#fileGrid .thumb img');
    assert.equal(await img.getAttribute('src'),
      '/files/%E6%88%91%E7%9A%84%20%E7%9B%B8%E5%86%8C%231/%E6%B5%B7%E8%BE%B9%20%232%20100%25.png');
    await waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth === 40), 10000, 'the thumbnail');
    assert.equal(await text(page, '#fileGrid .name'), '海边 #2 100%.png');
  });

  test('delete asks first: declined calls nothing, accepted deletes, a failure keeps the card', async () => {
    const app = await start();
    const rec = await upload(app, 'a.png', makePng(30, 30));
    const page = await openPage(app);
    await waitFor(async () => (await cardCount(page)) === 1, 10000, 'the card');
    const card = page.locator('#fileGrid .card').first();
    const stored = join(app.uploadDir, rec.tag, rec.filename);

    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    const callsBefore = page.calls.length;
    await card.hover();
    // The button fades in over 150 ms: wait for the fade to finish, not for the first frame of it.
    const opacity = () => card.locator('.del').evaluate((b) => getComputedStyle(b).opacity);
    await waitFor(async () => (await opacity()) === '1', 2000, 'the delete button to show').catch(() => {});
    assert.equal(await opacity(), '1');
    await card.locator('.del').click();
    assert.equal(asked, '删除该文件？（同时删除磁盘文件）');
    await sleep(300);
    const after = page.calls.slice(callsBefore).map((c) => c[0]);
    assert.ok(after.every((n) => ['GetServerInfo', 'GetFiles', 'GetClients', 'GetKeepNames', 'GetBackground', 'GetAddresses'].includes(n)), `called ${after}`);
    assert.ok(existsSync(stored));
    assert.equal(await cardCount(page), 1);
    assert.equal(await visible(page, '#lightbox'), false, 'the click does not reach the card');

    // The file vanished behind the program's back: the delete fails and the card stays.
    unlinkSync(stored);
    page.once('dialog', (d) => d.accept());
    await card.locator('.del').click();
    await waitToast(page, '删除失败');
    assert.equal(await cardCount(page), 1);

    writeFileSync(stored, makePng(30, 30));
    page.once('dialog', (d) => d.accept());
    await card.locator('.del').click();
    await waitToast(page, '已删除');
    await waitFor(async () => (await cardCount(page)) === 0, 5000, 'the empty grid');
    assert.equal(await text(page, '#fileGrid'), '暂无文件');
    assert.ok(!existsSync(stored));
    assert.deepEqual(page.calls.filter((c) => c[0] === 'DeleteFile').at(-1), ['DeleteFile', rec.url]);
  });

  test('screenshots with files', async () => {
    const app = await start();
    const colours = [[[244, 114, 182], [99, 102, 241]], [[251, 191, 36], [239, 68, 68]], [[16, 185, 129], [59, 130, 246]],
      [[14, 165, 233], [34, 197, 94]], [[168, 85, 247], [236, 72, 153]], [[100, 116, 139], [15, 23, 42]]];
    for (const [i, [from, to]] of colours.entries()) {
      await upload(app, `照片 ${i + 1}.png`, makePng(320 + i * 40, 240, { from, to }), i % 2 ? '旅行' : undefined);
    }
    await upload(app, 'clip.mp4', Buffer.from('not really a video'), '视频');
    await upload(app, '报告 2024.pdf', Buffer.from('%PDF-1.4\n'));
    for (const viewport of [DESKTOP, NARROW]) {
      const page = await openPage(app, { viewport });
      await waitFor(async () => (await cardCount(page)) === 8, 10000, 'the cards');
      await waitFor(() => page.locator('#fileGrid img').evaluateAll((imgs) => imgs.every((i) => i.complete)), 10000, 'the thumbnails');
      await page.locator('#fileGrid .card').nth(2).hover();
      await page.screenshot({ path: join(SHOTS, `page-files-${viewport.width}x${viewport.height}.png`) });
      await page.context().close();
    }
  });
});

describe('media viewer', () => {
  after(closePages);
  let app;
  let page;
  const state = () => page.evaluate(() => ({ lbIndex, lbScale, lbBaseScale, lbX, lbY, lbMode, pct: document.getElementById('lbPct').textContent }));
  const zoomShown = () => page.evaluate(() => ['lbZoomOut', 'lbPct', 'lbZoomIn', 'lbReset'].map((id) => document.getElementById(id).offsetParent !== null));

  before(async () => {
    app = await start();
    // Newest first: big picture, video, small picture.
    await upload(app, 'small.png', makePng(100, 100, { from: [16, 185, 129], to: [59, 130, 246] }));
    await upload(app, 'x.mp4', Buffer.from('no real frames'));
    await upload(app, '大图 4000×3000.png', makePng(4000, 3000, { from: [244, 114, 182], to: [99, 102, 241] }));
    page = await openPage(app);
    await waitFor(async () => (await cardCount(page)) === 3, 10000, 'the cards');
  });

  const openFirst = async () => {
    await page.locator('#fileGrid .thumb').first().click();
    await waitFor(() => page.evaluate(() => document.getElementById('lbImg').naturalWidth === 4000), 10000, 'the big picture');
    await waitFor(async () => (await state()).lbBaseScale !== 1, 5000, 'the fit');
  };

  test('a 4000 × 3000 picture is fitted into 1280 × 800 at 100%', async () => {
    await openFirst();
    const s = await state();
    assert.ok(Math.abs(s.lbBaseScale - 664 / 3000) < 1e-9, `base scale ${s.lbBaseScale}`);
    assert.deepEqual([s.lbIndex, s.lbScale, s.lbX, s.lbY, s.lbMode, s.pct], [0, 1, 0, 0, 'image', '100%']);
    assert.equal(await text(page, '#lbName'), '大图 4000×3000.png');
    assert.equal(await text(page, '#lbCount'), '1 / 3');
    assert.deepEqual(await page.evaluate(() => [lbPrev.disabled, lbNext.disabled]), [true, false]);
    assert.deepEqual(await zoomShown(), [true, true, true, true]);
    assert.equal(await page.getAttribute('#lbImg', 'src'), (await page.locator('#fileGrid .thumb img').first().getAttribute('src')));
    const box = await page.locator('#lbImg').boundingBox();
    await sleep(200); // let the opening fade settle for the picture
    assert.ok(Math.abs(box.width - 4000 * 664 / 3000) < 2 && Math.abs(box.height - 664) < 2, JSON.stringify(box));
    await page.screenshot({ path: join(SHOTS, 'viewer-1280x800.png') });
    await page.setViewportSize(NARROW);
    await waitFor(async () => Math.abs((await state()).lbBaseScale - 752 / 4000) < 1e-9, 5000, 'the fit after resizing');
    await sleep(200);
    await page.screenshot({ path: join(SHOTS, 'viewer-800x900.png') });
    await page.setViewportSize(DESKTOP);
    await waitFor(async () => Math.abs((await state()).lbBaseScale - 664 / 3000) < 1e-9, 5000, 'the fit after resizing back');
  });

  test('zoom buttons stop at 600% and 25%; reset returns to 100%; resizing refits', async () => {
    await page.click('#lbZoomIn');
    assert.equal((await state()).pct, '125%');
    await page.evaluate(() => { for (let i = 0; i < 14; i++) lbZoomIn.click(); });
    assert.equal((await state()).pct, '600%');
    assert.equal((await state()).lbScale, 6);
    await page.click('#lbZoomOut');
    assert.equal((await state()).pct, '480%');
    await page.evaluate(() => { for (let i = 0; i < 24; i++) lbZoomOut.click(); });
    assert.equal((await state()).pct, '25%');
    assert.equal((await state()).lbScale, 0.25);
    await page.click('#lbReset');
    assert.deepEqual(await state().then((s) => [s.lbScale, s.pct]), [1, '100%']);
    assert.equal(await visible(page, '#lightbox'), true, 'toolbar clicks do not close the viewer');

    await page.click('#lbZoomIn');
    await page.setViewportSize({ width: 1200, height: 800 });
    await waitFor(async () => (await state()).lbScale === 1, 5000, 'the refit');
    assert.equal((await state()).pct, '100%');
    await page.setViewportSize(DESKTOP);
  });

  test('wheel zooms by 1.12 and 0.89, sideways zooms out; dragging pans', async () => {
    await page.click('#lbReset');
    await page.mouse.move(640, 400);
    await page.mouse.wheel(0, -100);
    await waitFor(async () => (await state()).lbScale !== 1);
    assert.ok(Math.abs((await state()).lbScale - 1.12) < 1e-9);
    assert.equal((await state()).pct, '112%');
    await page.mouse.wheel(0, 100);
    await waitFor(async () => Math.abs((await state()).lbScale - 1.12 * 0.89) < 1e-9);
    await page.mouse.wheel(100, 0);
    await waitFor(async () => Math.abs((await state()).lbScale - 1.12 * 0.89 * 0.89) < 1e-9);

    await page.mouse.move(640, 400);
    await page.mouse.down();
    await page.mouse.move(700, 430, { steps: 3 });
    await page.mouse.move(690, 380, { steps: 3 });
    await page.mouse.up();
    const s = await state();
    assert.deepEqual([s.lbX, s.lbY], [50, -20]);
    assert.equal(await visible(page, '#lightbox'), true, 'a drag is no background click');
    assert.match(await page.getAttribute('#lbImg', 'style'), /translate\(50px, -20px\) scale\(/);

    // A drag that ends over the dark background does not close either.
    await page.mouse.move(640, 400);
    await page.mouse.down();
    await page.mouse.move(60, 760, { steps: 4 });
    await page.mouse.up();
    assert.equal(await visible(page, '#lightbox'), true);
    await page.click('#lbReset');
    await page.click('#lbImg');
    assert.equal(await visible(page, '#lightbox'), true, 'a click on the picture keeps it open');
  });

  test('stepping: keys and buttons, a video hides the zoom controls, both ends are disabled', async () => {
    await page.keyboard.press('ArrowLeft'); // at the first record: nothing
    assert.equal((await state()).lbIndex, 0);
    await page.keyboard.press('ArrowRight');
    let s = await state();
    assert.deepEqual([s.lbIndex, s.lbMode], [1, 'video']);
    assert.deepEqual(await zoomShown(), [false, false, false, false]);
    assert.equal(await visible(page, '#lbImg'), false);
    assert.equal(await visible(page, '#lbVideo'), true);
    assert.match(await page.getAttribute('#lbVideo', 'src'), /\.mp4$/);
    assert.equal(await text(page, '#lbCount'), '2 / 3');
    assert.equal(await page.evaluate(() => document.getElementById('lbVideo').paused), true, 'no autoplay');
    await page.mouse.move(640, 120);
    await page.mouse.wheel(0, -100);
    assert.equal((await state()).lbScale, 1, 'the wheel does nothing to a video');

    await page.click('#lbNext');
    s = await state();
    assert.deepEqual([s.lbIndex, s.lbMode], [2, 'image']);
    assert.deepEqual(await zoomShown(), [true, true, true, true]);
    assert.equal(await visible(page, '#lbVideo'), false);
    assert.equal(await page.getAttribute('#lbVideo', 'src'), null);
    await waitFor(() => page.evaluate(() => document.getElementById('lbImg').naturalWidth === 100), 5000, 'the small picture');
    assert.equal((await state()).lbBaseScale, 1, 'a small picture keeps its natural size');
    assert.deepEqual(await page.evaluate(() => [lbPrev.disabled, lbNext.disabled]), [false, true]);
    await page.keyboard.press('ArrowRight'); // at the last record: nothing
    assert.equal((await state()).lbIndex, 2);
    await page.click('#lbNext', { force: true });
    assert.equal((await state()).lbIndex, 2);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await state()).lbIndex, 0);
    assert.equal(await text(page, '#lbCount'), '1 / 3');
  });

  test('closing: the × button, Escape and a background click; a video stops', async () => {
    await page.click('#lbClose');
    assert.equal(await visible(page, '#lightbox'), false);
    assert.equal(await page.getAttribute('#lbImg', 'src'), null);

    await page.locator('#fileGrid .thumb').first().click();
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#lightbox'), false);

    await page.locator('#fileGrid .thumb').first().click();
    await page.mouse.click(200, 20); // the dark background
    assert.equal(await visible(page, '#lightbox'), false);

    await page.locator('#fileGrid .thumb').nth(1).click();
    assert.equal((await state()).lbMode, 'video');
    await page.keyboard.press('Escape');
    const v = await page.evaluate(() => {
      const e = document.getElementById('lbVideo');
      return { paused: e.paused, src: e.getAttribute('src'), shown: e.offsetParent !== null };
    });
    assert.deepEqual(v, { paused: true, src: null, shown: false });
    assert.deepEqual(await state().then((s) => [s.lbScale, s.lbX, s.lbY, s.pct]), [1, 0, 0, '100%']);
    assert.deepEqual(page.errors, []);
  });
});

describe('viewer for files that are no picture or video', () => {
  after(closePages);
  let app;
  let page;
  let opener;
  const LIMIT = 256 * 1024;
  const shown = (id) => page.evaluate((i) => { const e = document.getElementById(i); return !e.hidden && getComputedStyle(e).display !== 'none'; }, id);
  const zoomShown = () => page.evaluate(() => ['lbZoomOut', 'lbPct', 'lbZoomIn', 'lbReset'].some((id) => document.getElementById(id).offsetParent !== null));
  const urlOf = (name) => page.evaluate((n) => gridFiles.find((r) => r.originalName === n).url, name);
  const openCard = async (name) => {
    const i = await page.evaluate((n) => gridFiles.findIndex((r) => r.originalName === n), name);
    assert.ok(i >= 0, name);
    await page.locator('#fileGrid .thumb').nth(i).click();
  };

  before(async () => {
    const home = mkdtempSync(join(tmpdir(), 'qv-page-'));
    const bin = join(home, 'bin');
    mkdirSync(bin);
    const log = join(home, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    opener = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
    app = await start({ home, env: { PATH: `${bin}:${process.env.PATH}` } });
    // Past the limit, with a character the cut splits in two; a small one with a byte that is no UTF-8.
    await upload(app, 'big.txt', Buffer.concat([Buffer.alloc(LIMIT - 1, 'a'), Buffer.from('中 after the cut')]));
    await upload(app, 'small.txt', Buffer.concat([Buffer.from('héllo '), Buffer.from([0xff]), Buffer.from(' 中文\n')]));
    await upload(app, 'report.pdf', Buffer.from('%PDF-1.4\n%%EOF\n'));
    await upload(app, 'data.qvz', Buffer.from('x'));
    page = await openPage(app);
    await waitFor(async () => (await cardCount(page)) === 4, 10000, 'the cards');
  });

  test('grid cards of other files are type tiles from the start, loading nothing', async () => {
    const tiles = await page.evaluate(() => [...document.querySelectorAll('#fileGrid .thumb')].map((t) =>
      [t.classList.contains('broken'), t.querySelector('img') !== null, t.querySelector('.ph').className, t.querySelector('.ph').textContent]));
    assert.deepEqual(tiles, [
      [true, false, 'ph k-other', 'QVZ'],
      [true, false, 'ph k-pdf', 'PDF'],
      [true, false, 'ph k-text', 'TXT'],
      [true, false, 'ph k-text', 'TXT'],
    ]);
  });

  test('text shows as text: UTF-8 with replacement, the first 256 KB through one range request', async () => {
    const ranges = [];
    page.on('request', (r) => { if (r.url().includes('/files/')) ranges.push([decodeURI(new URL(r.url()).pathname), r.headers().range]); });
    await openCard('small.txt');
    await waitFor(() => page.evaluate(() => document.getElementById('lbText').textContent !== ''), 5000, 'the text');
    assert.equal(await page.evaluate(() => document.getElementById('lbText').textContent), 'héllo \uFFFD 中文\n');
    assert.deepEqual([await shown('lbText'), await shown('lbTextCut'), await shown('lbFile'), await shown('lbImg'), await zoomShown()], [true, false, false, false, false]);
    await page.keyboard.press('Escape');

    await openCard('big.txt');
    await waitFor(() => page.evaluate(() => document.getElementById('lbText').textContent !== ''), 5000, 'the big text');
    const big = await page.evaluate(() => document.getElementById('lbText').textContent);
    assert.equal(big, 'a'.repeat(LIMIT - 1), 'cut at 256 KB, the split character left out');
    assert.equal(await shown('lbTextCut'), true);
    assert.equal(await text(page, '#lbTextCut'), '只显示文件的前 256 KB');
    assert.deepEqual(ranges, [[await urlOf('small.txt'), `bytes=0-${LIMIT - 1}`], [await urlOf('big.txt'), `bytes=0-${LIMIT - 1}`]]);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('lbText').textContent), '', 'closing drops the text');
  });

  test('an unknown type shows its name, tile and "用默认程序打开", which opens it through the program', async () => {
    await openCard('data.qvz');
    assert.deepEqual([await shown('lbFile'), await shown('lbText'), await shown('lbImg'), await shown('lbVideo'), await zoomShown()], [true, false, false, false, false]);
    assert.deepEqual(await page.evaluate(() => [lbFileTile.className, lbFileTile.textContent, lbFileName.textContent, lbOpen.textContent]),
      ['ft k-other', 'QVZ', 'data.qvz', '用默认程序打开']);
    await page.click('#lbOpen');
    await waitToast(page, '已打开：data.qvz');
    assert.equal(await isLbOpenNow(), true, 'the button does not close the viewer');
    const url = await urlOf('data.qvz');
    assert.deepEqual(page.calls.filter((c) => c[0] === 'OpenFile'), [['OpenFile', url]]);
    await waitFor(() => opener().length === 1, 5000, 'the opener');
    assert.deepEqual(opener(), [join(app.uploadDir, url.slice('/files/'.length))]);
    // A refusal reaches the user as a toast.
    await page.route('**/_bridge/call/OpenFile', (route) => route.fulfill({ json: { error: 'not a received file' } }));
    await page.click('#lbOpen');
    await waitToast(page, '打开失败: not a received file');
    await page.unroute('**/_bridge/call/OpenFile');
    await page.keyboard.press('Escape');
  });

  test('a PDF opens in the web view\'s own viewer where there is one, else as its tile', async () => {
    const hasViewer = await page.evaluate(() => navigator.pdfViewerEnabled === true);
    await openCard('report.pdf');
    if (hasViewer) {
      // Handed to the viewer as a blob of the file's bytes.
      await waitFor(() => shown('lbFrame'), 5000, 'the PDF frame');
      const src = await page.getAttribute('#lbFrame', 'src');
      assert.match(src, /^blob:/);
      assert.equal(await page.evaluate((u) => fetch(u).then((r) => r.text()), src), '%PDF-1.4\n%%EOF\n');
    } else {
      assert.equal(await shown('lbFrame'), false);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.getAttribute('#lbFrame', 'src'), null, 'closing unloads the frame');
    // Without a PDF viewer: no empty frame, the tile and the button instead.
    await page.evaluate(() => Object.defineProperty(navigator, 'pdfViewerEnabled', { get: () => false, configurable: true }));
    await openCard('report.pdf');
    assert.deepEqual([await shown('lbFrame'), await shown('lbFile'), await zoomShown()], [false, true, false]);
    assert.deepEqual(await page.evaluate(() => [lbFileTile.className, lbFileTile.textContent]), ['ft k-pdf', 'PDF']);
    // Stepping on to a picture-free neighbour and back keeps one part shown at a time.
    await page.keyboard.press('ArrowRight');
    await waitFor(() => shown('lbText'), 5000, 'the next file, a text');
    assert.equal(await shown('lbFile'), false);
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors, []);
  });

  const isLbOpenNow = () => page.evaluate(() => isLbOpen());
});

describe('page functions and edge cases (stand-in bridge)', () => {
  afterEach(closePages);
  let server;
  let dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'qv-page-'));
    mkdirSync(join(dir, '默认'));
    writeFileSync(join(dir, '默认', 'p.png'), makePng(10, 10));
    server = await servePage(dir);
  });
  after(async () => { await server?.close(); rmSync(dir, { recursive: true, force: true }); });

  async function stubPage(handlers, opts = {}) {
    const context = await browser.newContext({ viewport: DESKTOP });
    contexts.add(context);
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    page.calls = [];
    const counted = Object.fromEntries(Object.entries(handlers).map(([n, h]) => [n, (...a) => { page.calls.push([n, ...a]); return h(...a); }]));
    await installStubBridge(page, counted);
    if (opts.clock) await page.clock.install();
    await page.goto(server.url);
    // The installed clock still follows real time; stop it so only runFor moves it.
    if (opts.clock) await page.clock.pauseAt(Date.now() + 1000);
    return page;
  }

  test('fmtSize, escapeHtml, encodePath and mediaUrl', async () => {
    const page = await stubPage({ GetServerInfo: () => ({}), GetFiles: () => [], GetClients: () => [] });
    const r = await page.evaluate(() => ({
      sizes: [0, 1023, 1024, 1536, 1048575, 1048576, 1073741823, 1073741824, 5 * 1073741824].map(fmtSize),
      esc: [escapeHtml(`<a href="x">'&'</a>`), escapeHtml(undefined), escapeHtml(null), escapeHtml(42)],
      enc: [encodePath('/files/相册 #1/a b%.png'), encodePath('a//b/'), encodePath(''), encodePath('x\uD800/😀\uDC00')],
      media: [mediaUrl(''), mediaUrl('HTTPS://h/x y'), mediaUrl('http://h/#'), mediaUrl('/files/a #.png'), mediaUrl('httpx/a b')],
    }));
    assert.deepEqual(r.sizes, ['0 B', '1023 B', '1.0 KB', '1.5 KB', '1024.0 KB', '1.0 MB', '1024.0 MB', '1.00 GB', '5.00 GB']);
    assert.deepEqual(r.esc, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '', '', '42']);
    assert.deepEqual(r.enc, ['/files/%E7%9B%B8%E5%86%8C%20%231/a%20b%25.png', 'a//b/', '', 'x%EF%BF%BD/%F0%9F%98%80%EF%BF%BD']);
    assert.deepEqual(r.media, ['', 'HTTPS://h/x y', 'http://h/#', '/files/a%20%23.png', 'httpx/a%20b']);
  });

  test('About box: rows only for the values the build gave, a link only for a web address', async () => {
    const cases = [
      [{ version: '1.2.3', homepage: 'https://example.org/q', filingNumber: '沪ICP备1号' },
        [['版本', 'v1.2.3'], ['备案号', '沪ICP备1号'], ['下载地址', 'https://example.org/q']]],
      [{ version: '1.2.3', homepage: '', filingNumber: '' }, [['版本', 'v1.2.3']]],
      [{ version: '1.2.3', homepage: 'javascript:alert(1)', filingNumber: '' }, [['版本', 'v1.2.3']]],
      [null, []],
    ];
    for (const [about, rows] of cases) {
      const page = await stubPage({ GetServerInfo: () => ({}), GetFiles: () => [], GetClients: () => [], GetAbout: () => about });
      await page.click('#btnAboutTop');
      await waitFor(async () => JSON.stringify(await aboutRows(page)) === JSON.stringify(rows), 5000, JSON.stringify(about));
      assert.equal(await page.getAttribute('#aboutLink', 'href'), rows.some((r) => r[0] === '下载地址') ? about.homepage : null);
      assert.deepEqual(page.errors, []);
    }
  });

  test('records with missing fields show empty texts; missing host name shows the default', async () => {
    const odd = `"'><img src=x onerror=window.pwned=1>&amp;`;
    const page = await stubPage({
      GetServerInfo: () => ({ url: null }),
      GetFiles: () => [{}, null, { url: '/files/默认/p.png', isVideo: false }, { originalName: odd, tag: odd, url: odd }],
      GetClients: () => null,
    });
    await waitFor(async () => (await cardCount(page)) === 4, 5000, 'the cards');
    assert.equal(await text(page, '#hostName'), 'Quorvane设备');
    assert.equal(await text(page, '#serverUrl'), '');
    assert.equal(await text(page, '#dirPath'), '保存目录：');
    assert.equal(await text(page, '#clientList'), '暂无客户端连接');
    const cards = await page.locator('#fileGrid .card').evaluateAll((els) => els.map((e) =>
      [e.querySelector('.name').textContent, e.querySelector('.tag').textContent, e.querySelector('.meta').textContent]));
    assert.deepEqual(cards, [['', '', ''], ['', '', ''], ['', '', ''], [odd, odd, '']]);
    const last = page.locator('#fileGrid .card').nth(3);
    assert.equal(await last.locator('.name').getAttribute('title'), odd);
    assert.equal(await last.locator('.del').getAttribute('data-url'), odd);
    assert.equal(await page.locator('#fileGrid .info img, #fileGrid .tag img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    // Only the record whose URL names a picture gets one; the rest are type tiles.
    assert.equal(await page.locator('#fileGrid img').count(), 1);
    await waitFor(() => page.locator('#fileGrid .card').nth(2).locator('img').evaluate((i) => i.naturalWidth === 10), 5000, 'the thumbnail');
    assert.equal(await text(page, '#svcStatusText'), '服务运行中');
    assert.deepEqual(page.errors, []);
  });

  test('events: a new file reloads with a toast; a folder change with an empty path keeps the line', async () => {
    let files = [];
    const page = await stubPage({
      GetServerInfo: () => ({ hostname: 'h', uploadDir: '/srv/in' }),
      GetFiles: () => files,
      GetClients: () => [],
    });
    await waitFor(async () => (await text(page, '#dirPath')) === '保存目录：/srv/in');
    files = [{ filename: '1.png', originalName: 'p.png', size: 1536, url: '/files/默认/p.png', tag: '默认', isVideo: false }];
    await emit(page, 'fileUploaded', files[0]);
    await waitToast(page, '收到新文件');
    await waitFor(async () => (await cardCount(page)) === 1, 5000, 'the card');
    assert.equal(await text(page, '#fileGrid .meta'), '1.5 KB');

    files = [];
    const before = page.calls.filter((c) => c[0] === 'GetFiles').length;
    await emit(page, 'uploadDirChanged', '');
    await waitFor(async () => (await cardCount(page)) === 0, 5000, 'the reload');
    assert.equal(page.calls.filter((c) => c[0] === 'GetFiles').length, before + 1);
    assert.equal(await text(page, '#dirPath'), '保存目录：/srv/in');
    await emit(page, 'uploadDirChanged', '/srv/other');
    await waitFor(async () => (await text(page, '#dirPath')) === '保存目录：/srv/other');
  });

  test('the mDNS address: its own line, never the QR code; the event shows, changes and hides it', async () => {
    const page = await stubPage({
      GetServerInfo: () => ({ url: 'http://192.168.1.5:5000', mdns: 'http://pc.local:5000' }),
      GetFiles: () => [],
      GetClients: () => [],
    });
    await waitFor(async () => (await text(page, '#mdnsLine')) === 'mDNS: http://pc.local:5000', 5000, 'the line');
    assert.equal(await visible(page, '#mdnsLine'), true);
    assert.equal(await text(page, '#serverUrl'), 'http://192.168.1.5:5000');
    assert.doesNotMatch(await page.locator('#qr').getAttribute('src'), /local/);
    await emit(page, 'mdnsChanged', '');
    await waitFor(async () => !(await visible(page, '#mdnsLine')), 5000, 'the hidden line');
    await emit(page, 'mdnsChanged', 'http://pc-2.local:5000');
    await waitFor(async () => (await text(page, '#mdnsLine')) === 'mDNS: http://pc-2.local:5000', 5000, 'the new name');
    assert.equal(await visible(page, '#mdnsLine'), true);
    assert.deepEqual(page.errors, []);
  });

  test('a reload keeps unchanged cards, places new ones and still stops card videos', async () => {
    const vid = { filename: 'v.mp4', originalName: 'v.mp4', size: 10, url: '/files/默认/v.mp4', tag: '默认', isVideo: true };
    const pic = { filename: 'p.png', originalName: 'p.png', size: 10, url: '/files/默认/p.png', tag: '默认', isVideo: false };
    const pic2 = { ...pic, originalName: '新.png', uploadTime: '2024-05-01T10:11:12Z' };
    let files = [vid, pic];
    const page = await stubPage({ GetServerInfo: () => ({}), GetFiles: () => files, GetClients: () => [] });
    await waitFor(async () => (await cardCount(page)) === 2, 5000, 'the cards');
    await page.evaluate(() => {
      const cards = document.querySelectorAll('#fileGrid .card');
      [window.vidCard, window.picCard] = cards;
      // Stands in for a video the user started inside its card.
      const v = cards[0].querySelector('video');
      let playing = true;
      Object.defineProperty(v, 'paused', { get: () => !playing });
      v.pause = () => { playing = false; window.stops = (window.stops || 0) + 1; };
    });
    await page.evaluate(() => loadFiles());
    assert.equal(await page.evaluate(() => window.stops), 1, 'a reload stops the playing card video');
    assert.equal(await page.evaluate(() => document.querySelector('#fileGrid .card') === window.vidCard), true);

    files = [pic2, vid, pic];
    await page.evaluate(() => loadFiles());
    const r = await page.evaluate(() => {
      const cards = [...document.querySelectorAll('#fileGrid .card')];
      return { n: cards.length, vid: cards.indexOf(window.vidCard), pic: cards.indexOf(window.picCard), first: cards[0].querySelector('.name').textContent };
    });
    assert.deepEqual(r, { n: 3, vid: 1, pic: 2, first: '新.png' });
    await page.locator('#fileGrid .thumb').nth(2).click();
    assert.deepEqual(await page.evaluate(() => [lbIndex, document.getElementById('lbName').textContent, lbCount.textContent]), [2, 'p.png', '3 / 3']);
    await page.keyboard.press('Escape');

    files = [];
    await page.evaluate(() => loadFiles());
    assert.equal(await text(page, '#fileGrid'), '暂无文件');
    assert.equal(await text(page, '#fileCount'), '0');
  });

  test('the folder dialog answer: a new folder, a cancel, a failure', async () => {
    let dir = '/data/old';
    let answer = () => { dir = '/data/new'; return dir; };
    const page = await stubPage({
      GetServerInfo: () => ({ hostname: 'h', uploadDir: dir }),
      GetFiles: () => [],
      GetClients: () => [],
      ChooseUploadDir: () => answer(),
    });
    await waitFor(async () => (await text(page, '#dirPath')) === '保存目录：/data/old');
    const loads = () => page.calls.filter((c) => c[0] === 'GetFiles' || c[0] === 'GetClients').length;
    let n = loads();
    await page.click('#btnChooseDirTop');
    await waitToast(page, '保存路径已更改：/data/new');
    assert.equal(await text(page, '#dirPath'), '保存目录：/data/new');
    await waitFor(() => loads() >= n + 2, 5000, 'the reloads');

    answer = () => '';
    n = loads();
    await page.click('#btnChooseDirTop');
    await waitToast(page, '已取消');
    assert.equal(await text(page, '#dirPath'), '保存目录：/data/new');

    answer = () => { throw '无法创建目录: mkdir /x: permission denied'; };
    await page.click('#btnChooseDirTop');
    await waitToast(page, '更改保存路径失败: 无法创建目录: mkdir /x: permission denied');
    answer = () => { throw ''; };
    await page.click('#btnChooseDirTop');
    await waitToast(page, '更改保存路径失败');
    assert.equal(await visible(page, '#dirMask'), false, 'only the missing dialog opens the folder entry');
  });

  test('the folder dialog answer with a warning: asked, then switched only when accepted', async () => {
    let dir = '/data/old';
    const page = await stubPage({
      GetServerInfo: () => ({ hostname: 'h', uploadDir: dir }),
      GetFiles: () => [],
      GetClients: () => [],
      ChooseUploadDir: () => ({ path: '/home/u', warning: '这是主目录：…' }),
      SetUploadDir: (p) => { dir = p; return null; },
    });
    await waitFor(async () => (await text(page, '#dirPath')) === '保存目录：/data/old');
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await page.click('#btnChooseDirTop');
    await waitToast(page, '已取消');
    assert.equal(asked, '这是主目录：…');
    assert.ok(!page.calls.some((c) => c[0] === 'SetUploadDir'));

    page.once('dialog', (d) => d.accept());
    await page.click('#btnChooseDirTop');
    await waitToast(page, '保存路径已更改：/home/u');
    assert.deepEqual(page.calls.filter((c) => c[0] === 'SetUploadDir'), [['SetUploadDir', '/home/u']]);
    assert.equal(await text(page, '#dirPath'), '保存目录：/home/u');
  });

  test('toast: a second message replaces the first and stays 2200 ms from its own start', async () => {
    const page = await stubPage({ GetServerInfo: () => ({}), GetFiles: () => [], GetClients: () => [] }, { clock: true });
    await page.evaluate(() => toast('一'));
    await page.clock.runFor(1500);
    await page.evaluate(() => toast('二'));
    assert.equal(await toastText(page), '二');
    await page.clock.runFor(1500); // 3000 ms after the first
    assert.equal(await toastText(page), '二');
    await page.clock.runFor(800); // 2300 ms after the second
    assert.equal(await toastText(page), '');
  });
});
