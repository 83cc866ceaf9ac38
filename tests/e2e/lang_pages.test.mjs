// The phone pages in the language the browser asks for, and the desktop page in the program's
// language, in Chromium against the real binary. With QV_SHOTS_DIR set, screenshots of each page in
// each language are written there.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, launchBrowser, waitFor } from './lib/app.mjs';
import { makePng } from './lib/page.mjs';
import { gotoUi } from './lib/ui.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const DESKTOP = { viewport: { width: 1100, height: 760 } };
const SHOTS = process.env.QV_SHOTS_DIR;
const SENT_NAME = 'holiday-photo.png';
// Left in place on purpose: the default tag (a stored folder name), the device names peers see and
// the files this test sent.
const ALLOWED = ['默认', 'Quorvane电脑', 'Quorvane设备', SENT_NAME, 'second.png'];
// Any Han character, or Chinese full-width punctuation left behind in a translation.
const CHINESE = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

// Accept-Language (null: none sent) and the language the phone pages answer in.
const LANGUAGES = [
  { header: null, lang: 'zh-CN' },
  { header: 'zh-CN', lang: 'zh-CN' },
  { header: 'en-US', lang: 'en' },
  { header: 'fr', lang: 'zh-CN' },
  { header: 'en;q=0.8,zh;q=0.9', lang: 'zh-CN' },
];
// A text each page shows in each language.
const PAGES = [
  { path: '/', name: 'status', known: { 'zh-CN': 'Quorvane · 状态' } },
  { path: '/send', name: 'send', known: { 'zh-CN': '选择文件', en: 'Choose files' } },
];

let browser;
const apps = [];
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser?.close();
  for (const app of apps) { await app.stop(); app.cleanup(); }
});

async function start(opts) {
  const app = await startApp(opts);
  apps.push(app);
  return app;
}

async function upload(app, name, bytes) {
  const form = new FormData();
  form.append('file', new Blob([bytes]), name);
  const res = await fetch(`${app.base}/upload`, { method: 'POST', body: form });
  assert.equal(res.status, 200, await res.clone().text());
}

async function fetchPage(app, path, header) {
  const res = await fetch(`${app.base}${path}`, { headers: header === null ? {} : { 'Accept-Language': header } });
  assert.equal(res.status, 200);
  return res.text();
}

// A browser context whose every request carries exactly `header` as Accept-Language. Chromium puts
// its own back when the header is left out, so "none" is sent empty: no language asked for either way
// (the raw requests above send none at all).
async function contextFor(header, options) {
  const context = await browser.newContext(options);
  await context.route('**/*', (route) => route.continue({ headers: { ...route.request().headers(), 'accept-language': header ?? '' } }));
  return context;
}

// Every Chinese text a person can meet on the page once its scripts ran: text nodes (hidden ones
// too: dialogs open later), the title and the title/alt/placeholder/aria-label values, less the
// texts `allowed`.
function chineseLeft(page, allowed) {
  return page.evaluate(({ allowed, pattern }) => {
    const re = new RegExp(pattern);
    const texts = [document.title];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!['SCRIPT', 'STYLE'].includes(n.parentElement.tagName)) texts.push(n.nodeValue);
    }
    for (const el of document.querySelectorAll('[title],[alt],[placeholder],[aria-label]')) {
      for (const a of ['title', 'alt', 'placeholder', 'aria-label']) if (el.hasAttribute(a)) texts.push(el.getAttribute(a));
    }
    return texts.map((t) => allowed.reduce((s, a) => s.split(a).join(''), t)).filter((t) => re.test(t));
  }, { allowed, pattern: CHINESE.source });
}

async function shoot(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name), fullPage: true });
}

describe('phone pages follow Accept-Language', () => {
  let app;
  before(async () => {
    app = await start();
    await upload(app, SENT_NAME, makePng(120, 80));
  });

  for (const p of PAGES) {
    test(`${p.name} page in each language`, async () => {
      const plain = await fetchPage(app, p.path, null);
      for (const { header, lang } of LANGUAGES) {
        const what = `${p.path} with Accept-Language ${header ?? '(none)'}`;
        const body = await fetchPage(app, p.path, header);
        if (lang === 'zh-CN') assert.equal(body, plain, `${what}: the Chinese page as built`);
        else assert.ok(body.includes(`<html lang="${lang}"`), what);

        const context = await contextFor(header, PHONE);
        try {
          const page = await context.newPage();
          const errors = [];
          page.on('pageerror', (e) => errors.push(e.message));
          await page.goto(`${app.base}${p.path}`);
          assert.equal(await page.evaluate(() => document.documentElement.lang), lang, what);
          if (p.known[lang]) assert.ok((await page.content()).includes(p.known[lang]), `${what}: "${p.known[lang]}"`);
          if (lang === 'en') assert.deepEqual(await chineseLeft(page, ALLOWED), [], what);
          assert.deepEqual(errors, [], what);
          if (header === null || header === 'en-US') await shoot(page, `${p.name}-${lang === 'en' ? 'en' : 'zh'}-phone.png`);
        } finally {
          await context.close();
        }
      }
    });
  }

  test('send page in English: rows, totals and the title of a finished batch', async () => {
    const context = await contextFor('en-US', PHONE);
    try {
      const page = await context.newPage();
      await page.goto(`${app.base}/send`);
      await page.locator('#files').setInputFiles([
        { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('some notes\n') },
        { name: 'list.csv', mimeType: 'text/csv', buffer: Buffer.from('a,b\n1,2\n') },
      ]);
      await waitFor(async () => (await page.locator('#list li[data-state="sent"]').count()) === 2, 15000, 'both files sent');
      await waitFor(async () => (await page.locator('#summary').textContent()) !== '', 5000, 'the summary');
      assert.equal(await page.locator('#list li .act').first().getAttribute('aria-label'), 'Cancel notes.txt');
      assert.equal(await page.title(), 'Quorvane · Send files');
      assert.deepEqual(await chineseLeft(page, ALLOWED), []);
      await shoot(page, 'send-en-phone-sent.png');
    } finally {
      await context.close();
    }
  });
});

test('desktop page in the program\'s language: English under LANG=en_US.UTF-8', async () => {
  const app = await start({ env: { LANG: 'en_US.UTF-8' } });
  await upload(app, SENT_NAME, makePng(160, 120));
  const context = await browser.newContext(DESKTOP);
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await gotoUi(page, app);
    await waitFor(async () => (await page.locator('#fileGrid .card').count()) === 1, 10000, 'the file grid');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.locator('#svcStatusText').textContent(), 'Service running');
    assert.match(await page.locator('#dirPath').textContent(), /^Upload folder: \//);

    // A toast the program's event brings, a new card, and the viewer's counter.
    await upload(app, 'second.png', makePng(100, 100));
    await waitFor(async () => (await page.locator('#toast.show').textContent().catch(() => '')) === 'New file received',
      10000, 'the new-file toast');
    await waitFor(async () => (await page.locator('#fileGrid .card').count()) === 2, 10000, 'two cards');
    assert.equal(await page.locator('#fileGrid .del').first().getAttribute('aria-label'), 'Delete');
    await page.locator('#fileGrid .thumb').first().click();
    await waitFor(async () => (await page.locator('#lbCount').textContent()) === '1 / 2', 5000, 'the viewer counter');
    await shoot(page, 'desktop-en-viewer.png');
    await page.keyboard.press('Escape');

    assert.deepEqual(await chineseLeft(page, ALLOWED), []);
    assert.deepEqual(errors, []);
    await shoot(page, 'desktop-en.png');
  } finally {
    await context.close();
  }
});
