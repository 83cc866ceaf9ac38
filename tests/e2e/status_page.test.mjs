// The status page and the connection QR code of the real binary, in Debian's Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb } from 'node:child_process';
import { promisify } from 'node:util';
import { chmodSync, existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import { startApp, makeHome, launchBrowser, waitFor } from './lib/app.mjs';
import { artifactsDir, makePng } from './lib/page.mjs';

const execFile = promisify(execFileCb);

const EVIL = '<b>&"\'';
// 2024-06-10 14:13:20 UTC and the following minutes; the program runs with TZ=UTC.
const T0 = Date.UTC(2024, 5, 10, 14, 13, 20) / 1000;

let app;
let browser;
let openerOut;

// A picture padded after its end to exactly `size` bytes (viewers ignore what follows IEND).
function pictureOfSize(size, colour) {
  const png = makePng(48, 48, { from: colour, to: [255, 255, 255] });
  return Buffer.concat([png, Buffer.alloc(size - png.length)]);
}

async function scanQr(bytes, dir) {
  const path = join(dir, `qr-${Date.now()}-${Math.random().toString(16).slice(2)}.png`);
  writeFileSync(path, bytes);
  const { stdout } = await execFile('zbarimg', ['--raw', '--nodbus', '-q', path]);
  return stdout;
}

// Width, height, colour type and palette size from a PNG's chunks.
function pngInfo(buf) {
  assert.deepEqual([...buf.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const info = {};
  for (let at = 8; at + 8 <= buf.length;) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('ascii', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') Object.assign(info, { width: data.readUInt32BE(0), height: data.readUInt32BE(4), colourType: data[9] });
    if (type === 'PLTE') info.paletteEntries = len / 3;
    if (type === 'PLTE') info.palette = [...data];
    at += 12 + len;
  }
  return info;
}

before(async () => {
  const home = makeHome();
  const upload = join(home, 'Quorvane');
  const files = [
    // [folder, name, size, seconds after T0]; the newest is listed first.
    ['默认', 'small.png', 1023, 0],
    ['默认', 'half.png', 1536, 60],
    ['默认', 'mega.png', 1048576, 120],
    [EVIL, `${EVIL}.png`, 2048, 180],
    ['默认', 'clip.mp4', 4096, 240],
  ];
  for (const [folder, name, size, after] of files) {
    mkdirSync(join(upload, folder), { recursive: true });
    const path = join(upload, folder, name);
    writeFileSync(path, name.endsWith('.mp4') ? Buffer.alloc(size, 1) : pictureOfSize(size, [59, 130 + after / 3, 246 - after / 2]));
    utimesSync(path, T0 + after, T0 + after);
  }
  // A stand-in for the desktop's opener, so the "打开目录" button opens nothing for real.
  const bin = join(home, 'bin');
  openerOut = join(home, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${openerOut}"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);

  app = await startApp({ home, env: { PATH: `${bin}:${process.env.PATH}`, TZ: 'UTC' } });
  // A client: the computer's own loopback 127.0.0.1 is never listed, another loopback address is.
  await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: app.port, path: '/health', localAddress: '127.0.0.2' }, (res) => {
      res.resume();
      res.on('end', resolve);
    }).on('error', reject);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  app?.cleanup();
});

test('"/" and "/status" answer the page for any method; other paths are not found', async () => {
  for (const [method, path] of [['GET', '/'], ['GET', '/status?x=1&y'], ['POST', '/'], ['DELETE', '/status']]) {
    const res = await fetch(app.base + path, { method });
    assert.equal(res.status, 200, `${method} ${path}`);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    // Only browsers on the network read the page: no page of another origin may.
    assert.equal(res.headers.get('access-control-allow-origin'), null);
    assert.match(await res.text(), /^<!DOCTYPE html>/);
  }
  for (const path of ['/status/', '/index.html', '/statusx', '/api/info/']) {
    const res = await fetch(app.base + path);
    assert.equal(res.status, 404, path);
    assert.equal(await res.text(), '404 page not found\n');
  }
  const preflight = await fetch(app.base + '/', { method: 'OPTIONS' });
  assert.equal(preflight.status, 200);
  assert.equal(await preflight.text(), '');
});

test('/qrcode is a 256-pixel two-colour PNG holding the server URL', async () => {
  for (const path of ['/qrcode', '/qrcode?size=1024']) {
    const res = await fetch(app.base + path);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/png');
    const png = Buffer.from(await res.arrayBuffer());
    const info = pngInfo(png);
    assert.deepEqual([info.width, info.height, info.colourType, info.paletteEntries], [256, 256, 3, 2]);
    assert.deepEqual(info.palette.slice().sort(), [0, 0, 0, 255, 255, 255]);
    // No LAN address in this namespace: the loopback address stands in.
    assert.equal(await scanQr(png, app.home), `http://127.0.0.1:${app.port}\n`);
  }
});

test('the page in Chromium: texts, escaping, sizes, thumbnails, pictures and buttons', async () => {
  // A Chinese browser: the page follows Accept-Language, and Chromium asks for English by default.
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 }, locale: 'zh-CN' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
  // The page's own clock stands still here, so its timed reload cannot cut into the checks.
  await context.clock.install();
  await context.clock.pauseAt(Date.now() + 1000);
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push({ method: r.method(), url: decodeURI(r.url()) }));
  try {
    await page.goto(`${app.base}/`);
    await page.waitForLoadState('load');
    const url = `http://127.0.0.1:${app.port}`;

    assert.equal(await page.title(), 'Quorvane · 状态');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.equal(await page.locator('h1').innerText(), 'Quorvane · 等待上传');
    const body = await page.locator('body').innerText();
    for (const s of ['手机与电脑连接同一 Wi-Fi，用微信小程序扫码或填入地址即可传输', '服务已就绪',
      `保存目录：${app.uploadDir}`, '服务端', '小程序', '复制地址', '打开目录', '刷新', '在线客户端']) {
      assert.ok(body.includes(s), s);
    }
    assert.equal(await page.locator('code').innerText(), url);
    assert.deepEqual(await page.locator('h2').allInnerTexts(), ['最近文件 (5)', '在线客户端']);

    // Tiles newest first; the hostile name and tag are shown as text, never as markup.
    const [filesGrid, clientsGrid] = [page.locator('.grid').nth(0), page.locator('.grid').nth(1)];
    const tiles = await filesGrid.locator('.tile').allInnerTexts();
    assert.deepEqual(tiles.map((t) => t.replace(/\s+/g, ' ').trim()), [
      'VIDEO 默认clip.mp4 14:17:20 · 4 KB',
      `${EVIL}${EVIL}.png 14:16:20 · 2 KB`,
      '默认mega.png 14:15:20 · 1024 KB',
      '默认half.png 14:14:20 · 1 KB',
      '默认small.png 14:13:20 · 0 KB',
    ]);
    assert.equal(await filesGrid.locator('b, i').count(), 0);
    const clients = await clientsGrid.locator('.tile').allInnerTexts();
    assert.equal(clients.length, 1);
    assert.match(clients[0], /^127\.0\.0\.2\n\d\d:\d\d:\d\d$/);
    assert.ok(!body.includes('暂无'));
    assert.equal(await page.locator('.tag').first().innerText(), '默认');

    // Every picture is there: the inlined logo and tile, the QR code and the thumbnails.
    await waitFor(() => page.evaluate(() => [...document.images].every((i) => i.complete)), 10000, 'images');
    const sizes = await page.evaluate(() => [...document.images].map((i) => [i.alt, i.naturalWidth]));
    assert.deepEqual(sizes, [['logo', 256], ['服务端', 256], ['小程序码', 256], ['', 48], ['', 48], ['', 48], ['', 48]]);
    const fileRequests = requests.filter((r) => r.url.includes('/files/')).map((r) => r.url.slice(app.base.length));
    assert.deepEqual(fileRequests.sort(), [`/files/${EVIL}/${EVIL}.png`, '/files/默认/half.png', '/files/默认/mega.png',
      '/files/默认/small.png'].sort());
    assert.ok(!requests.some((r) => r.url.endsWith('.mp4')), 'the video is never requested');
    assert.ok(requests.every((r) => r.url.startsWith(app.base) || r.url.startsWith('data:')), 'nothing from outside');

    // The QR code as drawn on the page scans to the address.
    const qrShot = await page.locator('img[src="/qrcode"]').screenshot();
    assert.equal(await scanQr(qrShot, app.home), `${url}\n`);

    await page.screenshot({ path: join(artifactsDir(), 'status_page.png'), fullPage: true });
    // On a phone the banner wraps: the information column keeps at least 220 px and nothing
    // runs off the side.
    await page.setViewportSize({ width: 360, height: 780 });
    const info = await page.locator('.info').boundingBox();
    assert.ok(info.width >= 220, `information column ${info.width} px`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
    await page.screenshot({ path: join(artifactsDir(), 'status_page_phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1000, height: 900 });

    await page.getByText('复制地址').click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

    await page.getByText('打开目录').click();
    await waitFor(() => existsSync(openerOut), 10000, 'the opener');
    assert.equal(readFileSync(openerOut, 'utf8'), `${app.uploadDir}\n`);
    assert.ok(requests.some((r) => r.method === 'POST' && r.url === `${app.base}/open-dir`));

    const reloaded = page.waitForEvent('load');
    await page.getByText('刷新').click();
    await reloaded;
  } finally {
    await context.close();
  }
});

test('the page reloads itself 8000 ms after it loaded', async () => {
  const context = await browser.newContext();
  await context.clock.install();
  await context.clock.pauseAt(Date.now() + 1000);
  const page = await context.newPage();
  try {
    let loads = 0;
    page.on('load', () => { loads += 1; });
    await page.goto(`${app.base}/status?from=test`);
    await waitFor(() => loads === 1, 10000, 'the first load');
    await page.clock.runFor(7999);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(loads, 1, 'no reload before 8000 ms');
    await page.clock.runFor(1);
    await waitFor(() => loads >= 2, 10000, 'the timed reload');
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/status?from=test');
  } finally {
    await context.close();
  }
});

// Files browsers cannot draw: a PDF, a text file, an unknown type and a HEIC with no thumbnail
// (its bytes decode as nothing) are type tiles; only the picture loads, and no <img> is broken.
test('every file shows: type tiles for what is no picture, no broken image', async () => {
  const home = makeHome();
  const dir = join(home, 'Quorvane', '默认');
  mkdirSync(dir, { recursive: true });
  const files = [['photo.png', makePng(40, 30)], ['doc.pdf', '%PDF-1.4\n'], ['notes.txt', 'hello\n'],
    ['data.qvz', 'x'], ['broken.heic', 'not a picture']];
  files.forEach(([name, bytes], i) => {
    writeFileSync(join(dir, name), bytes);
    utimesSync(join(dir, name), T0 + i, T0 + i);
  });
  const other = await startApp({ home, env: { TZ: 'UTC' } });
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
  await context.clock.install();
  await context.clock.pauseAt(Date.now() + 1000);
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(decodeURI(new URL(r.url()).pathname)));
  try {
    await page.goto(`${other.base}/`);
    await waitFor(() => page.evaluate(() => [...document.images].every((i) => i.complete) &&
      document.querySelectorAll('.thumb.file').length === 4), 10000, 'the tiles');
    const images = await page.evaluate(() => [...document.images].map((i) => [i.getAttribute('src').slice(0, 20), i.naturalWidth]));
    assert.ok(images.every(([, w]) => w > 0), JSON.stringify(images));
    assert.deepEqual(images.slice(3).map(([src, w]) => [src, w]), [['/files/默认/photo.png', 40]]);
    const tiles = await page.evaluate(() => [...document.querySelectorAll('.thumb.file')].map((t) => [t.className, t.textContent]));
    assert.deepEqual(tiles, [
      ['thumb file k-picture', 'HEIC'],
      ['thumb file k-other', 'QVZ'],
      ['thumb file k-text', 'TXT'],
      ['thumb file k-pdf', 'PDF'],
    ]);
    for (const name of ['doc.pdf', 'notes.txt', 'data.qvz']) assert.ok(!requests.includes(`/files/默认/${name}`), name);
    await page.screenshot({ path: join(artifactsDir(), 'status_page_types.png'), fullPage: true });
  } finally {
    await context.close();
    await other.stop();
    other.cleanup();
  }
});
