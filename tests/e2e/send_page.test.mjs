// The browser send page (/send) of the real binary in Debian's Chromium: choosing and dropping files,
// progress, the stored bytes, cancel, failure and retry, the leave warning, phone and desktop sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, existsSync, mkdtempSync, openSync, closeSync, readdirSync, rmSync, writeSync, writeFileSync, lstatSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { startApp, launchBrowser, waitFor, sleep, LOG_NAME } from './lib/app.mjs';
import { gotoUi, openUi } from './lib/ui.mjs';
import { artifactsDir } from './lib/page.mjs';

const MIB = 1024 * 1024;
// The browser asks for Chinese, the texts these tests read (Chromium would ask for English).
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'zh-CN' };
const DESKTOP = { viewport: { width: 1280, height: 800 }, locale: 'zh-CN' };
const HOSTILE = '报告 "终版" <b>&amp; #1 100%.txt';

let app;
let browser;
let ui;
let events;
let src; // folder of the files the tests send
const files = {}; // name -> { path, size, sha }

function sha256(path) {
  return new Promise((resolve, reject) => {
    const h = createHash('sha256');
    createReadStream(path).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

// A file of `mib` MiB: one random MiB repeated, each copy stamped with its index, so every MiB
// differs and the digest covers the order of the blocks.
function makeFile(name, bytes) {
  const path = join(src, name);
  if (typeof bytes === 'number') {
    const block = randomBytes(MIB);
    const h = createHash('sha256');
    const fd = openSync(path, 'w');
    for (let i = 0; i < bytes; i++) {
      block.writeUInt32BE(i, 0);
      writeSync(fd, block);
      h.update(block);
    }
    closeSync(fd);
    files[name] = { path, size: bytes * MIB, sha: h.digest('hex') };
  } else {
    writeFileSync(path, bytes);
    files[name] = { path, size: bytes.length, sha: createHash('sha256').update(bytes).digest('hex') };
  }
  return path;
}

// Every file below the upload folder but the log, as paths relative to it.
function storedFiles() {
  const out = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (!(dir === app.uploadDir && e.name === LOG_NAME)) out.push(relative(app.uploadDir, p));
    }
  };
  walk(app.uploadDir);
  return out.sort();
}

// The records of /api/files under one tag (each test sends under a tag of its own).
async function apiFiles(tag) {
  return (await (await fetch(`${app.base}/api/files`)).json()).filter((r) => r.tag === tag);
}

// Removes what the last test stored, so each test sees only its own files.
function clearUploads() {
  for (const e of readdirSync(app.uploadDir)) if (e !== LOG_NAME) rmSync(join(app.uploadDir, e), { recursive: true, force: true });
}

// The upload rate of the page's own requests, in bytes per second (-1: no limit).
async function throttle(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
  return cdp;
}

async function openSendPage(contextOptions) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url(), headers: r.headers() }));
  await page.goto(`${app.base}/send`);
  return { context, page, problems, requests };
}

// One row of the list: its texts and button, by file name.
async function row(page, name) {
  return page.evaluate((n) => {
    const li = [...document.querySelectorAll('#list li')].find((x) => x.querySelector('.name').textContent === n);
    if (!li) return null;
    const btn = li.querySelector('.act');
    return {
      state: li.dataset.state,
      text: li.querySelector('.state').textContent,
      speed: li.querySelector('.speed').textContent,
      button: getComputedStyle(btn).display === 'none' || getComputedStyle(btn).visibility === 'hidden' ? null : btn.getAttribute('aria-label'),
    };
  }, name);
}

// The pairs of a tus Upload-Metadata header ("key base64,key base64").
function tusMetadata(header) {
  return Object.fromEntries(header.split(',').map((pair) => {
    const [k, v] = pair.split(' ');
    return [k, Buffer.from(v ?? '', 'base64').toString()];
  }));
}

const settled = (page) => page.waitForFunction(() => document.getElementById('cancelAll').hidden, null, { timeout: 120000 });

before(async () => {
  src = mkdtempSync(join(tmpdir(), 'qv-send-src-'));
  makeFile('clip 200M.mp4', 200);
  makeFile('IMG_0001.JPG', randomBytes(3 * MIB + 17));
  makeFile(HOSTILE, Buffer.from('plain text\n'));
  makeFile('mid-a.bin', 6);
  makeFile('mid-b.bin', 6);
  app = await startApp();
  ui = await openUi(app);
  events = ui.events();
  await events.connected;
  browser = await launchBrowser();
});

after(async () => {
  events?.close();
  await browser?.close();
  await app?.stop();
  app?.cleanup();
  if (src) rmSync(src, { recursive: true, force: true });
});

test('GET and HEAD /send answer the page; other methods 405; /send/ stays not found', async () => {
  const page = await (await fetch(`${app.base}/send`)).text();
  for (const [method, path, status, body] of [
    ['GET', '/send', 200, page],
    ['GET', '/send?from=qr', 200, page],
    ['HEAD', '/send', 200, ''],
    ['POST', '/send', 405, 'method not allowed\n'],
    ['PUT', '/send', 405, 'method not allowed\n'],
    ['OPTIONS', '/send', 200, ''],
    ['GET', '/send/', 404, '404 page not found\n'],
    ['POST', '/send/', 404, '404 page not found\n'],
  ]) {
    const res = await fetch(app.base + path, { method });
    const what = `${method} ${path}`;
    assert.equal(res.status, status, what);
    assert.equal(await res.text(), body, what);
    assert.equal(res.headers.get('access-control-allow-origin'), null, what);
    if (status === 200 && method !== 'OPTIONS') {
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8', what);
      assert.equal(res.headers.get('content-length'), String(Buffer.byteLength(page)), what);
    }
  }
  assert.match(page, /^<!DOCTYPE html>\n<html lang="zh-CN">/);
});

test('the status page: "发送文件" comes first in the button row, styled primary, and leads to /send', async () => {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  try {
    await page.goto(`${app.base}/`);
    const buttons = page.locator('.btns > *');
    assert.deepEqual(await buttons.allInnerTexts(), ['发送文件', '复制地址', '打开目录', '刷新']);
    const [send, copy] = await Promise.all([buttons.nth(0), buttons.nth(1)].map((b) => b.evaluate((e) => {
      const s = getComputedStyle(e);
      return { bg: s.backgroundColor, color: s.color, radius: s.borderRadius, height: e.getBoundingClientRect().height };
    })));
    assert.deepEqual(send, copy, 'the same primary look as "复制地址"');
    await page.locator('.banner').screenshot({ path: join(artifactsDir(), 'status_page-send-button-390.png') });
    await page.getByRole('link', { name: '发送文件' }).tap();
    await page.waitForURL(`${app.base}/send`);
    assert.equal(await page.title(), 'Quorvane · 发送文件');
  } finally {
    await context.close();
  }
});

test('phone: three files with a tag reach 100 %, are stored whole in the tag folder, listed and announced', async (t) => {
  clearUploads();
  const { context, page, problems, requests } = await openSendPage(PHONE);
  const tag = '旅行 2024';
  const names = ['clip 200M.mp4', 'IMG_0001.JPG', HOSTILE];
  const from = events.events.length;
  try {
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Quorvane · 发送文件');
    await page.getByLabel('标签（可选）').tap();
    await page.getByLabel('标签（可选）').fill(tag);
    // An empty choice adds nothing.
    await page.getByLabel('选择文件').setInputFiles([]);
    assert.equal(await page.locator('#list li').count(), 0);
    assert.ok(await page.locator('#total').isHidden());

    const started = Date.now();
    await page.getByLabel('选择文件').setInputFiles(names.map((n) => files[n].path));

    // Watch until everything is settled: the total bar, the big file's row, and where every row sits.
    const samples = [];
    let during = false;
    for (let i = 0; i < 6000; i++) {
      const s = await page.evaluate(() => ({
        total: Number(document.getElementById('totalBar').getAttribute('aria-valuenow')),
        busy: !document.getElementById('cancelAll').hidden,
        states: [...document.querySelectorAll('#list li')].map((li) => li.dataset.state),
        boxes: [...document.querySelectorAll('#list li, #total')].map((e) => {
          const r = e.getBoundingClientRect();
          return `${r.x},${r.y + scrollY},${r.width},${r.height}`;
        }).join(' '),
        wide: document.documentElement.scrollWidth,
      }));
      samples.push({ at: Date.now(), ...s });
      if (!during && s.total >= 15 && s.total <= 70) {
        during = true;
        await page.screenshot({ path: join(artifactsDir(), 'send_page-390x844-sending.png') });
      }
      if (!s.busy && s.states.length === 3 && s.states.every((x) => x !== 'queued')) break;
      await sleep(20);
    }
    const last = samples.at(-1);
    assert.deepEqual(last.states, ['sent', 'sent', 'sent']);
    assert.equal(last.total, 100);
    const totals = samples.map((s) => s.total);
    assert.ok(totals.every((v, i) => i === 0 || v >= totals[i - 1]), `the total never goes back: ${totals}`);
    assert.ok(totals.some((v) => v > 0 && v < 100), 'intermediate progress was shown');
    assert.ok(during, 'a screenshot was taken while sending');
    // Progress updates never move the rows: one layout while sending.
    const layouts = new Set(samples.filter((s) => s.busy && s.states.length === 3).map((s) => s.boxes));
    assert.equal(layouts.size, 1, [...layouts].join('\n'));
    assert.ok(samples.every((s) => s.wide <= 390), 'nothing runs off the side');

    // The rows: names as text, states, and the summary.
    assert.deepEqual(await page.locator('#list .name').allTextContents(), names);
    assert.equal(await page.locator('#list b').count(), 0);
    for (const n of names) assert.equal((await row(page, n)).text, '已发送', n);
    assert.match(await page.locator('#summary').innerText(), /^全部发送完成：3 个文件，共 203\.0 MB，保存在“旅行 2024”$/);
    assert.equal(await page.locator('#totalCount').innerText(), '已发送 3 / 3');
    await page.locator('#list li').last().scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifactsDir(), 'send_page-390x844-done.png') });

    // What the page sent: per file one tus upload (POST /tus/ naming the file and tag, then the
    // bytes), nothing else but the page itself.
    const uploads = requests.filter((r) => r.method === 'POST');
    assert.equal(uploads.length, 3);
    assert.ok(uploads.every((r) => r.url === `${app.base}/tus/`));
    assert.deepEqual(uploads.map((r) => tusMetadata(r.headers['upload-metadata'])).sort((a, b) => (a.filename < b.filename ? -1 : 1)),
      [...names].sort().map((filename) => ({ filename, tag })));
    assert.equal(requests.filter((r) => r.method === 'PATCH').length, 3);
    assert.ok(requests.every((r) => r.url.startsWith(app.base + '/') || /^(data|blob):/.test(r.url)), 'nothing from outside');
    assert.deepEqual(problems, []);

    // Stored whole, in the tag folder, listed, logged and announced to the window.
    const listed = await apiFiles(tag);
    assert.equal(listed.length, 3);
    for (const n of names) {
      const rec = listed.find((r) => r.originalName === n);
      assert.ok(rec, `${n} in /api/files`);
      assert.equal(rec.tag, tag);
      assert.equal(rec.size, files[n].size);
      assert.equal(await sha256(join(app.uploadDir, tag, rec.filename)), files[n].sha, n);
      await events.next('fileUploaded', { from, match: ([r]) => r.filename === rec.filename });
    }
    assert.deepEqual(storedFiles().map((p) => p.split('/')[0]), [tag, tag, tag]);

    // Through the page, for the report: the big file's own average and the wall time of the batch.
    const big = await row(page, 'clip 200M.mp4');
    const wall = (last.at - started) / 1000;
    t.diagnostic(`200 MiB row average: ${big.speed}; three files (203 MiB) in ${wall.toFixed(2)} s wall = ${(203 / wall).toFixed(1)} MiB/s`);
  } finally {
    await context.close();
  }
});

test('phone: 360 px wide, long and hostile names stay inside; labels for keyboard and screen readers', async () => {
  clearUploads();
  const { context, page, problems } = await openSendPage({ ...PHONE, viewport: { width: 360, height: 740 } });
  try {
    const long = `${'很长的文件名'.repeat(12)}.jpg`;
    await page.getByLabel('标签（可选）').fill('narrow');
    await page.getByLabel('选择文件').setInputFiles([
      { name: long, mimeType: 'image/jpeg', buffer: Buffer.from('x') },
      { name: HOSTILE, mimeType: 'text/plain', buffer: Buffer.alloc(0) },
    ]);
    await settled(page);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
    assert.equal(await page.locator('#list .name').nth(0).getAttribute('title'), long);
    assert.equal(await page.locator('#list .name').nth(1).textContent(), HOSTILE);
    // A file of zero bytes is sent like any other.
    assert.equal((await row(page, HOSTILE)).state, 'sent');

    // Names the assistive tools read.
    assert.equal(await page.getByRole('progressbar', { name: '总进度' }).getAttribute('aria-valuenow'), '100');
    assert.equal(await page.getByRole('progressbar', { name: HOSTILE }).getAttribute('aria-valuenow'), '100');
    assert.equal(await page.getByRole('status').filter({ hasText: '全部发送完成' }).count(), 1);
    assert.equal(await page.getByRole('list', { name: '发送列表' }).locator('li').count(), 2);
    // Keyboard: the tag field, then the file chooser.
    await page.getByLabel('标签（可选）').focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'files');
    assert.equal(await page.evaluate(() => document.activeElement.labels[0].textContent), '选择文件');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('desktop: files dropped on the page are sent and the window shows them; the drop area lights up', async () => {
  clearUploads();
  const { context, page, problems } = await openSendPage(DESKTOP);
  // The program's own window page, in a browser here (headless mode), signed in with its session.
  const desk = await context.newPage();
  await gotoUi(desk, app);
  const toasts = [];
  await desk.exposeFunction('__sawToast', (t) => toasts.push(t));
  await desk.evaluate(() => {
    const t = document.getElementById('toast');
    new MutationObserver(() => { if (t.classList.contains('show')) window.__sawToast(t.textContent); })
      .observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  try {
    await page.getByLabel('标签（可选）').fill('');
    assert.ok(await page.locator('.desk').isVisible(), 'the drop hint shows where there is a mouse');
    const dataTransfer = await page.evaluateHandle((name) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped one'], name, { type: 'text/plain' }));
      dt.items.add(new File([new Uint8Array(1000)], 'b.bin'));
      return dt;
    }, HOSTILE);
    await page.dispatchEvent('#drop', 'dragenter', { dataTransfer });
    await page.dispatchEvent('#drop', 'dragover', { dataTransfer });
    assert.ok(await page.locator('#drop.over').isVisible());
    await page.screenshot({ path: join(artifactsDir(), 'send_page-1280x800-dragging.png') });
    await page.dispatchEvent('#drop', 'drop', { dataTransfer });
    await settled(page);
    assert.ok(!(await page.locator('#drop.over').count()));
    assert.deepEqual(await page.locator('#list .name').allTextContents(), [HOSTILE, 'b.bin']);
    const listed = await apiFiles('默认');
    assert.deepEqual(listed.map((r) => r.size).sort(), [1000, 11]);
    await waitFor(() => toasts.includes('收到新文件'), 10000, 'the window\'s toast');
    await page.screenshot({ path: join(artifactsDir(), 'send_page-1280x800-done.png') });
    assert.deepEqual(problems, []);

    // Once all is done the list can be emptied; the total goes with it.
    await page.getByRole('button', { name: '清空列表' }).click();
    assert.equal(await page.locator('#list li').count(), 0);
    assert.ok(await page.locator('#total').isHidden());
  } finally {
    await context.close();
  }
});

test('cancel one while sending, one while waiting, then all: nothing of them is stored', async () => {
  clearUploads();
  const { context, page, requests } = await openSendPage(PHONE);
  try {
    await page.getByLabel('标签（可选）').fill('cancel');
    await throttle(page, 8 * MIB);
    const big = 'clip 200M.mp4';
    await page.getByLabel('选择文件').setInputFiles([big, 'mid-a.bin', 'mid-b.bin'].map((n) => files[n].path));
    // Two in flight, the third waits: cancel it first, then the big one part way.
    assert.equal((await row(page, 'mid-b.bin')).state, 'queued');
    await page.getByRole('button', { name: '取消 mid-b.bin' }).tap();
    assert.equal((await row(page, 'mid-b.bin')).text, '已取消');
    await waitFor(async () => Number(await page.getByRole('progressbar', { name: big }).getAttribute('aria-valuenow')) >= 2, 30000, 'some progress');
    await page.getByRole('button', { name: `取消 ${big}` }).tap();
    assert.equal((await row(page, big)).text, '已取消');
    await settled(page);
    assert.equal((await row(page, 'mid-a.bin')).state, 'sent');
    assert.equal(await page.locator('#summary').innerText(), '发送结束：成功 1 个，已取消 2 个');
    assert.equal(requests.filter((r) => r.method === 'POST').length, 2, 'the waiting file was never sent');
    assert.equal(requests.filter((r) => r.method === 'DELETE').length, 1, 'the cancelled upload was ended');
    assert.equal((await row(page, big)).button, `重试 ${big}`);

    // Cancel all: the waiting and the sending alike.
    await page.getByLabel('选择文件').setInputFiles([big, 'mid-b.bin', 'IMG_0001.JPG'].map((n) => files[n].path));
    await waitFor(async () => Number(await page.getByRole('progressbar', { name: '总进度' }).getAttribute('aria-valuenow')) >= 1, 30000, 'some progress');
    await page.getByRole('button', { name: '全部取消' }).tap();
    await settled(page);
    assert.equal(await page.locator('#summary').innerText(), '已全部取消');
    assert.deepEqual((await page.locator('#list li').evaluateAll((lis) => lis.map((li) => li.dataset.state))).slice(3), ['cancelled', 'cancelled', 'cancelled']);

    // The server saw the aborted bodies end and kept nothing of them, not even a hidden temporary file.
    await sleep(1500);
    const listed = await apiFiles('cancel');
    assert.deepEqual(listed.map((r) => r.originalName), ['mid-a.bin']);
    assert.deepEqual(storedFiles(), [join('cancel', listed[0].filename)]);
    assert.ok(!/收到文件: tag=cancel name=clip 200M/.test(app.log()));
  } finally {
    await context.close();
  }
});

test('a cancel that comes after the server stored the file: the row says sent and links it', async () => {
  clearUploads();
  const { context, page, requests, problems } = await openSendPage(PHONE);
  try {
    await page.getByLabel('标签（可选）').fill('late');
    // The body reaches the server, which stores the file; its reply is held until the cancel is in.
    await page.route('**/tus/*', async (route) => {
      if (route.request().method() !== 'PATCH') return route.continue();
      const reply = await route.fetch();
      await page.getByRole('button', { name: '取消 IMG_0001.JPG' }).tap({ timeout: 2000 }).catch(() => {});
      await route.fulfill({ response: reply }).catch(() => {});
    });
    await page.getByLabel('选择文件').setInputFiles(files['IMG_0001.JPG'].path);
    await waitFor(async () => (await row(page, 'IMG_0001.JPG'))?.state === 'sent', 20000, 'the row to say sent');
    // The cancel asked the server to end the upload, heard it was finished, and looked it up.
    assert.deepEqual(requests.filter((r) => r.url.includes('/tus/')).map((r) => r.method), ['POST', 'PATCH', 'DELETE', 'HEAD']);
    const listed = await apiFiles('late');
    assert.deepEqual(listed.map((r) => r.originalName), ['IMG_0001.JPG']);
    assert.equal((await row(page, 'IMG_0001.JPG')).text, '已发送');
    assert.equal(await page.locator('#list .name').getAttribute('href'), listed[0].url.split('/').map(encodeURIComponent).join('/'));
    assert.equal(await page.locator('#summary').innerText(), '全部发送完成：1 个文件，共 3.0 MB，保存在“late”');
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tus::'))), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a failed upload shows the server\'s reason and is sent on retry; so is one cut off by the network', async () => {
  clearUploads();
  const { context, page } = await openSendPage(PHONE);
  // The tag folder cannot be made where a plain file holds its name (this stops root too).
  const blocker = join(app.uploadDir, 'blocked');
  writeFileSync(blocker, 'in the way');
  try {
    await page.getByLabel('标签（可选）').fill('blocked');
    const name = 'IMG_0001.JPG';
    await page.getByLabel('选择文件').setInputFiles(files[name].path);
    await settled(page);
    assert.equal((await row(page, name)).text, '失败：mkdir failed');
    assert.equal(await page.locator('#summary').innerText(), '发送结束：成功 0 个，失败 1 个');
    assert.ok(await page.getByRole('button', { name: '重试失败的文件' }).isVisible());
    await page.screenshot({ path: join(artifactsDir(), 'send_page-390x844-failed.png') });
    assert.deepEqual(await apiFiles('blocked'), []);

    rmSync(blocker);
    await page.getByRole('button', { name: `重试 ${name}` }).tap();
    await settled(page);
    assert.equal((await row(page, name)).text, '已发送');
    assert.ok(await page.getByRole('button', { name: '重试失败的文件' }).isHidden());
    const [rec] = await apiFiles('blocked');
    assert.equal(await sha256(join(app.uploadDir, 'blocked', rec.filename)), files[name].sha);

    // The connection drops: the row says it reconnects, and it is sent once the network is back.
    await page.route('**/tus/**', (route) => route.abort('connectionreset'));
    await page.getByLabel('选择文件').setInputFiles(files['mid-a.bin'].path);
    await waitFor(async () => (await row(page, 'mid-a.bin')).text === '重新连接…', 10000, 'reconnecting');
    await page.unroute('**/tus/**');
    await settled(page);
    assert.equal((await row(page, 'mid-a.bin')).text, '已发送');
    assert.match(await page.locator('#summary').innerText(), /^全部发送完成：1 个文件/);
  } finally {
    rmSync(blocker, { force: true, recursive: true });
    await context.close();
  }
});

test('paused: the row quotes the server while it waits, and the file goes once receiving resumes', async () => {
  clearUploads();
  const { context, page, problems } = await openSendPage(PHONE);
  try {
    assert.deepEqual(await ui.call('SetPaused', true), { ok: null });
    await page.getByLabel('选择文件').setInputFiles(files[HOSTILE].path);
    await waitFor(async () => (await row(page, HOSTILE))?.text === 'Quorvane 已暂停接收，请稍后再试', 15000, 'the pause quoted');
    assert.equal((await row(page, HOSTILE)).state, 'sending');
    await page.screenshot({ path: join(artifactsDir(), 'send_page-390x844-paused.png') });
    assert.deepEqual(storedFiles(), []);

    assert.deepEqual(await ui.call('SetPaused', false), { ok: null });
    await settled(page);
    assert.equal((await row(page, HOSTILE)).text, '已发送');
    assert.equal(storedFiles().length, 1);
    assert.deepEqual(problems, []);
  } finally {
    await ui.call('SetPaused', false);
    await context.close();
  }
});

test('leaving while sending asks first; an odd tag is sent as typed and remembered', async () => {
  clearUploads();
  const { context, page, requests } = await openSendPage(PHONE);
  try {
    const typed = '../a/b\u0001c';
    await page.getByLabel('标签（可选）').tap();
    await page.getByLabel('标签（可选）').fill(typed);
    await throttle(page, 4 * MIB);
    await page.getByLabel('选择文件').setInputFiles(files['mid-a.bin'].path);
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.type());
      d.dismiss();
    });
    await waitFor(async () => (await row(page, 'mid-a.bin')).state === 'sending', 10000, 'sending');
    await page.close({ runBeforeUnload: true });
    await waitFor(() => dialogs.length === 1, 10000, 'the leave question');
    assert.deepEqual(dialogs, ['beforeunload']);
    assert.ok(!page.isClosed(), 'the page stays when the question is dismissed');
    await settled(page);
    assert.equal((await row(page, 'mid-a.bin')).text, '已发送');

    const post = requests.find((r) => r.method === 'POST');
    assert.equal(post.url, `${app.base}/tus/`);
    assert.deepEqual(tusMetadata(post.headers['upload-metadata']), { filename: 'mid-a.bin', tag: typed });
    // The server cleans the tag as for any upload (a leading dot too: a hidden tag is never served).
    const [rec] = await apiFiles('_._a_bc');
    assert.ok(existsSync(join(app.uploadDir, rec.tag, rec.filename)));
    assert.ok(lstatSync(join(app.uploadDir, rec.tag)).isDirectory());

    // Idle: reloading asks nothing and brings the tag back.
    await page.reload();
    assert.equal(await page.getByLabel('标签（可选）').inputValue(), typed);
    assert.deepEqual(dialogs, ['beforeunload']);
  } finally {
    await context.close();
  }
});
