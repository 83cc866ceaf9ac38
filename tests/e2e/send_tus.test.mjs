// The send page's resumable uploads in Debian's Chromium at phone size, through a forwarding proxy
// that can cut the connection: reconnecting and going on from the server's offset, resuming after a
// reload, skipping files already received, and cancel leaving nothing in staging.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser, waitFor, sleep } from './lib/app.mjs';
import { artifactsDir } from './lib/page.mjs';

const MIB = 1024 * 1024;
// The browser asks for Chinese, the texts these tests read (Chromium would ask for English).
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'zh-CN' };
const STAGING = '.quorvane-tus';
const sha = (b) => createHash('sha256').update(b).digest('hex');

let app;
let browser;
let proxy;
let src;
const files = {}; // name -> { path, data }

function makeFile(name, size) {
  const data = randomBytes(size);
  const path = join(src, name);
  writeFileSync(path, data);
  files[name] = { path, data };
  return path;
}

// A forwarding proxy on loopback between the browser and the binary. It counts the bytes it passes
// upward (browser to server); armed with cut(at, outage), it cuts the connection that passes `at`
// bytes, then refuses new connections for `outage` ms, as a Wi-Fi hand-over would.
async function startProxy(port) {
  const state = { up: 0, upAtCut: -1, armed: -1, outage: 0, downUntil: 0, sockets: new Set() };
  const server = net.createServer((client) => {
    if (Date.now() < state.downUntil) return client.resetAndDestroy();
    const upstream = net.connect(port, '127.0.0.1');
    state.sockets.add(client);
    state.sockets.add(upstream);
    let sent = 0;
    let cutting = false;
    client.on('data', (chunk) => {
      if (cutting) return;
      let part = chunk;
      if (state.armed >= 0 && sent + chunk.length > state.armed) {
        part = chunk.subarray(0, state.armed - sent);
        state.armed = -1;
        cutting = true;
      }
      sent += part.length;
      state.up += part.length;
      upstream.write(part);
      if (cutting) {
        state.upAtCut = state.up;
        state.downUntil = Date.now() + state.outage;
        // The bytes before the cut reach the server; then both sides end, as a dropped network.
        upstream.end(() => {
          upstream.destroy();
          client.resetAndDestroy();
        });
      }
    });
    upstream.on('data', (d) => client.write(d));
    const close = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', close);
    upstream.on('error', close);
    client.on('close', () => upstream.end());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.base = `http://127.0.0.1:${server.address().port}`;
  state.cut = (at, outage) => {
    state.armed = at;
    state.outage = outage;
    state.upAtCut = -1;
  };
  state.close = () => {
    for (const s of state.sockets) s.destroy();
    server.close();
  };
  return state;
}

async function apiFiles(tag) {
  return (await (await fetch(`${app.base}/api/files`)).json()).filter((r) => r.tag === tag);
}

function staged() {
  const d = join(app.uploadDir, STAGING);
  return existsSync(d) ? readdirSync(d) : [];
}

async function openPage(base = proxy.base) {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url(), headers: r.headers() }));
  page.on('dialog', (d) => d.accept());
  await page.goto(`${base}/send`);
  return { context, page, problems, requests };
}

// The last row of a file name (a file chosen again gets a row of its own).
async function row(page, name) {
  return page.evaluate((n) => {
    const li = [...document.querySelectorAll('#list li')].findLast((x) => x.querySelector('.name').textContent === n);
    if (!li) return null;
    return {
      state: li.dataset.state,
      text: li.querySelector('.state').textContent,
      pct: Number(li.querySelector('.bar').getAttribute('aria-valuenow')),
      href: li.querySelector('.name').getAttribute('href'),
    };
  }, name);
}

// Samples a row until it is no longer being worked on; returns the samples.
async function watch(page, name, onSample = async () => {}) {
  const seen = [];
  for (let i = 0; i < 3000; i++) {
    const r = await row(page, name);
    if (r) {
      seen.push(r);
      await onSample(r, seen);
      if (['sent', 'skipped', 'failed', 'cancelled'].includes(r.state)) return seen;
    }
    await sleep(50);
  }
  throw new Error(`${name} never settled: ${JSON.stringify(seen.at(-1))}`);
}

async function throttle(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
}

const settled = (page) => page.waitForFunction(() => document.getElementById('cancelAll').hidden, null, { timeout: 120000 });

before(async () => {
  src = mkdtempSync(join(tmpdir(), 'qv-send-tus-'));
  app = await startApp();
  proxy = await startProxy(app.port);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  proxy?.close();
  await app?.stop();
  app?.cleanup();
  if (src) rmSync(src, { recursive: true, force: true });
});

test('a connection cut part way: the row says it reconnects, goes on from the server\'s offset and sends only the rest', async () => {
  const name = 'cut 24M.mp4';
  const size = 24 * MIB;
  makeFile(name, size);
  const { context, page, problems } = await openPage();
  try {
    await page.getByLabel('标签（可选）').fill('cut');
    const before = proxy.up;
    proxy.cut(before + 10 * MIB, 2500);
    // Every value the row's bar takes, as it takes it.
    await page.evaluate(() => {
      window.bar = [];
      new MutationObserver((ms) => ms.forEach((m) => window.bar.push(Number(m.target.getAttribute('aria-valuenow')))))
        .observe(document.getElementById('list'), { subtree: true, attributes: true, attributeFilter: ['aria-valuenow'] });
    });
    await page.getByLabel('选择文件').setInputFiles(files[name].path);
    let shot = false;
    const seen = await watch(page, name, async (r) => {
      if (!shot && r.text === '重新连接…') {
        shot = true;
        await page.screenshot({ path: join(artifactsDir(), 'send_tus-390x844-reconnecting.png') });
      }
    });
    assert.equal(seen.at(-1).text, '已发送');
    assert.ok(proxy.upAtCut > 0, 'the proxy cut the upload');
    assert.ok(shot, `the row said "重新连接…": ${[...new Set(seen.map((s) => s.text.replace(/\d+%/, 'N%')))]}`);
    // The bar never went back to 0: after the reconnect it stood where the server's offset is (the
    // browser had counted bytes the cut connection swallowed) and went on from there.
    const sentBeforeCut = proxy.upAtCut - before;
    const atOffset = Math.floor((sentBeforeCut - 64 * 1024) / size * 100);
    const bar = await page.evaluate(() => window.bar);
    const first = bar.findIndex((v) => v > 0);
    assert.ok(bar.slice(first).every((v) => v > 0), `back to 0: ${bar}`);
    const drops = bar.map((v, i) => (i > 0 && v < bar[i - 1] ? v : -1)).filter((v) => v >= 0);
    assert.ok(drops.length <= 1, `went back more than once: ${bar}`);
    const resumed = drops[0] ?? bar.find((v) => v >= atOffset);
    assert.ok(resumed >= atOffset && resumed <= Math.ceil(sentBeforeCut / size * 100), `went on at ${resumed}%, the offset about ${atOffset}%: ${bar}`);
    assert.equal(bar.at(-1), 100);

    // Stored whole, once, and only about the remainder crossed the proxy after the cut.
    const [rec, ...others] = await apiFiles('cut');
    assert.deepEqual(others, []);
    assert.equal(sha(readFileSync(join(app.uploadDir, 'cut', rec.filename))), sha(files[name].data));
    const afterCut = proxy.up - proxy.upAtCut;
    assert.ok(afterCut >= size - sentBeforeCut, `at least the rest: ${afterCut}`);
    assert.ok(afterCut <= size - sentBeforeCut + 256 * 1024, `the rest only: ${afterCut} bytes after the cut, ${size - sentBeforeCut} left`);
    assert.equal(await row(page, name).then((r) => r.href), rec.url.split('/').map(encodeURIComponent).join('/'));
    assert.deepEqual(staged(), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a reload part way and the same file picked again: it resumes, says so, and is stored whole', async () => {
  const name = 'resume 40M.mov';
  makeFile(name, 40 * MIB);
  const { context, page, problems, requests } = await openPage(app.base);
  try {
    await page.getByLabel('标签（可选）').fill('resume');
    await throttle(page, 8 * MIB);
    await page.getByLabel('选择文件').setInputFiles(files[name].path);
    await waitFor(async () => (await row(page, name)).pct >= 25, 30000, 'a quarter sent');
    await page.reload();
    await throttle(page, 8 * MIB);
    assert.equal(await page.locator('#list li').count(), 0);
    // The server kept what came before the reload.
    await waitFor(() => staged().length === 2, 10000, 'the unfinished upload in staging');

    const from = requests.length;
    await page.getByLabel('选择文件').setInputFiles(files[name].path);
    let shot = false;
    const seen = await watch(page, name, async (r) => {
      if (!shot && /^从 \d+% 继续 · 发送中 \d+%$/.test(r.text)) {
        shot = true;
        await page.screenshot({ path: join(artifactsDir(), 'send_tus-390x844-resumed.png') });
        await throttle(page, -1);
      }
    });
    assert.ok(shot, `the row said where it goes on from: ${[...new Set(seen.map((s) => s.text))].slice(0, 5)}`);
    const resumedAt = Number(/^从 (\d+)%/.exec(seen.find((s) => s.text.startsWith('从')).text)[1]);
    assert.ok(resumedAt >= 20, `resumed at ${resumedAt}%`);
    assert.ok(seen.every((s) => s.pct === 0 || s.pct >= resumedAt), 'the bar starts where the upload goes on');
    assert.equal(seen.at(-1).text, '已发送');

    // No new upload: the one of before the reload was asked for its offset and continued.
    const tus = requests.slice(from).filter((r) => r.url.includes('/tus/'));
    assert.deepEqual(tus.map((r) => r.method), ['HEAD', 'PATCH']);
    assert.ok(Number(tus[1].headers['upload-offset']) >= 0.2 * 40 * MIB);
    const [rec, ...others] = await apiFiles('resume');
    assert.deepEqual(others, []);
    assert.equal(sha(readFileSync(join(app.uploadDir, 'resume', rec.filename))), sha(files[name].data));
    assert.deepEqual(staged(), []);
    // Done: nothing is kept for resuming any more.
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tus::'))), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('an album sent twice: the second time every file is skipped and nothing is stored; "仍然发送" sends one', async () => {
  const album = [];
  for (let i = 1; i <= 6; i++) album.push(makeFile(`IMG_${1000 + i}.JPG`, 2 * MIB + i * 1000));
  const names = album.map((p) => p.split('/').pop());
  const { context, page, problems, requests } = await openPage();
  try {
    await page.getByLabel('标签（可选）').fill('相册');
    await page.getByLabel('选择文件').setInputFiles(album);
    await settled(page);
    assert.match(await page.locator('#summary').innerText(), /^全部发送完成：6 个文件/);
    const stored = await apiFiles('相册');
    assert.equal(stored.length, 6);

    // Again, with one more file of a size nothing stored has: that one is sent without hashing.
    const fresh = makeFile('IMG_2000.JPG', 3 * MIB);
    await page.getByRole('button', { name: '清空列表' }).tap();
    // Every state text a row shows, with its file name.
    await page.evaluate(() => {
      window.texts = [];
      new MutationObserver((ms) => ms.forEach((m) => {
        const li = (m.target.nodeType === 1 ? m.target : m.target.parentNode).closest('li');
        if (li) window.texts.push(`${li.querySelector('.name').textContent}: ${li.querySelector('.state').textContent}`);
      })).observe(document.getElementById('list'), { subtree: true, childList: true, characterData: true });
    });
    const from = requests.length;
    await page.getByLabel('选择文件').setInputFiles([...album, fresh]);
    await settled(page);
    for (const n of names) {
      const r = await row(page, n);
      assert.equal(r.text, '已存在，已跳过', n);
      const rec = stored.find((s) => s.originalName === n);
      assert.equal(r.href, rec.url.split('/').map(encodeURIComponent).join('/'), n);
    }
    assert.equal((await row(page, 'IMG_2000.JPG')).text, '已发送');
    assert.equal(await page.locator('#summary').innerText(), '全部完成：发送 1 个文件，共 3.0 MB，跳过已存在的 6 个，保存在“相册”');
    assert.equal(await page.locator('#totalCount').innerText(), '已发送 1 / 7，已跳过 6');
    await page.evaluate(() => document.getElementById('total').scrollIntoView());
    await sleep(200);
    await page.screenshot({ path: join(artifactsDir(), 'send_tus-390x844-skipped.png') });
    const again = requests.slice(from);
    const creations = again.filter((r) => r.method === 'POST' && r.url.endsWith('/tus/'));
    assert.equal(creations.length, 1, 'only the new file was uploaded');
    const asked = again.filter((r) => r.url.includes('/api/have?')).map((r) => new URL(r.url).searchParams);
    assert.equal(asked.filter((q) => q.has('sha256')).length, 6);
    assert.ok(asked.every((q) => !q.has('sha256') || q.get('size') !== String(3 * MIB)), 'the new size was not hashed');
    assert.equal((await apiFiles('相册')).length, 7);
    // The album's files were hashed, each with its own progress; the new size was not.
    const texts = await page.evaluate(() => window.texts);
    for (const n of names) assert.ok(texts.some((t) => /^校验中 \d+%$/.test(t.slice(n.length + 2)) && t.startsWith(`${n}: `)), n);
    assert.ok(!texts.some((t) => t.startsWith('IMG_2000.JPG: 校验中')), texts.join('\n'));

    // "仍然发送" stores a second copy of that one.
    await page.getByRole('button', { name: `仍然发送 ${names[0]}` }).tap();
    await settled(page);
    assert.equal((await row(page, names[0])).text, '已发送');
    const copies = (await apiFiles('相册')).filter((r) => r.originalName === names[0]);
    assert.equal(copies.length, 2);
    for (const c of copies) assert.equal(sha(readFileSync(join(app.uploadDir, '相册', c.filename))), sha(files[names[0]].data));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('cancel part way ends the upload on the server: nothing is left in staging or stored', async () => {
  const name = 'cancel 40M.bin';
  makeFile(name, 40 * MIB);
  const { context, page, problems } = await openPage(app.base);
  try {
    await page.getByLabel('标签（可选）').fill('gone');
    await throttle(page, 8 * MIB);
    await page.getByLabel('选择文件').setInputFiles(files[name].path);
    await waitFor(async () => (await row(page, name)).pct >= 10, 30000, 'some progress');
    await waitFor(() => staged().length === 2, 10000, 'the upload in staging');
    await page.getByRole('button', { name: `取消 ${name}` }).tap();
    assert.equal((await row(page, name)).text, '已取消');
    await waitFor(() => staged().length === 0, 10000, 'staging emptied');
    assert.deepEqual(await apiFiles('gone'), []);
    assert.ok(!existsSync(join(app.uploadDir, 'gone')));
    // The entry leaves the browser's store once the page has the DELETE's reply, which can come after staging empties.
    await waitFor(async () => (await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tus::')))).length === 0, 10000, 'the resume entry forgotten');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
