// The pages with real-size photos: 49 received 12-megapixel JPEGs and a HEIC (the 50 the pages list). In a phone-size
// Chromium the status page downloads little before the user scrolls and not much more after
// (bytes counted with the DevTools protocol), and the HEIC tile shows a picture, which Chromium
// could not draw from the file itself; the desktop page (the UI origin) the same.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, linkSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, makeHome, launchBrowser } from './lib/app.mjs';
import { gotoUi } from './lib/ui.mjs';
import { artifactsDir } from './lib/page.mjs';

const PHOTOS = 48; // and a HEIC and a video: the 50 newest files the pages show
const MB = 1024 * 1024;

let app;
let browser;

before(async () => {
  const home = makeHome();
  const made = join(home, 'made');
  mkdirSync(made, { recursive: true });
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: made, stdio: ['ignore', 'ignore', 'pipe'] });
  // A 12 MP JPEG of a few MB whose detail survives scaling down (blurred noise: its thumbnails
  // weigh what a photo's do, or more), and a small HEIC.
  run('vips', ['gaussnoise', 'n.v', '800', '600', '--sigma', '40', '--mean', '128']);
  run('vips', ['bandjoin', 'n.v n.v n.v', 'n3.v']);
  run('vips', ['cast', 'n3.v', 'n8.v', 'uchar']);
  run('vips', ['resize', 'n8.v', 'rgb.v', '5', '--kernel', 'linear']);
  run('vips', ['copy', 'rgb.v', 'photo.jpg[Q=90]']);
  run('vips', ['resize', 'rgb.v', 'small.png', '0.16']);
  run('heif-enc', ['-q', '60', '-o', 'photo.heic', 'small.png']);
  run('gst-launch-1.0', ['-q', 'videotestsrc', 'num-buffers=60', 'pattern=smpte', '!',
    'video/x-raw,width=640,height=360,framerate=30/1', '!', 'videoconvert', '!', 'avenc_mpeg4', '!', 'mp4mux', '!',
    'filesink', 'location=clip.mp4']);
  const tag = join(home, 'Quorvane', '相册');
  mkdirSync(tag, { recursive: true });
  // Links of one photo: fifty files to the pages (their URLs differ), made quickly.
  for (let i = 0; i < PHOTOS; i++) linkSync(join(made, 'photo.jpg'), join(tag, `17970000000000000${String(i).padStart(2, "0")}.jpg`));
  linkSync(join(made, 'clip.mp4'), join(tag, '1797000000000000098.mp4'));
  linkSync(join(made, 'photo.heic'), join(tag, '1797000000000000099.heic'));
  app = await startApp({ home, args: ['--headless'] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  app?.cleanup();
});

// Bytes received by `page` from now on, as the network saw them.
async function countBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const counter = { bytes: 0, requests: 0 };
  cdp.on('Network.loadingFinished', (e) => { counter.bytes += e.encodedDataLength; counter.requests += 1; });
  return counter;
}

async function scrollToEnd(page) {
  for (let i = 0; i < 200; i++) {
    const done = await page.evaluate(() => {
      const el = document.scrollingElement;
      const atEnd = window.scrollY + window.innerHeight >= el.scrollHeight - 2;
      // The desktop page scrolls its grid, the status page the document.
      const grid = document.getElementById('fileGrid');
      if (grid && grid.scrollHeight > grid.clientHeight + 2) {
        const end = grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 2;
        grid.scrollTop += 400;
        window.scrollBy(0, 400);
        return end && atEnd;
      }
      window.scrollBy(0, 400);
      return atEnd;
    });
    if (done) break;
    await page.waitForTimeout(50);
  }
  await page.waitForLoadState('networkidle');
}

// Whether the picture of the tile for `selector` drew varied pixels (not blank, not one colour).
function drawsAPicture(page, selector) {
  return page.locator(selector).evaluate((img) => {
    if (!img.complete || !img.naturalWidth) return false;
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let min = 255;
    let max = 0;
    for (let i = 0; i < px.length; i += 4) {
      min = Math.min(min, px[i]);
      max = Math.max(max, px[i]);
    }
    return max - min > 20;
  });
}

test('the status page on a phone: little before scrolling, little after, HEIC drawn', async (t) => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  const counter = await countBytes(page);
  await page.goto(`${app.base}/`, { waitUntil: 'networkidle' });
  const before = counter.bytes;
  assert.ok(before < 3 * MB, `before scrolling: ${before} bytes in ${counter.requests} requests`);
  await scrollToEnd(page);
  const total = counter.bytes;
  t.diagnostic(`status page: ${before} bytes before scrolling, ${total} after`);
  assert.ok(total < 10 * MB, `after scrolling to the end: ${total} bytes`);
  // Every tile shows its picture, the file's URL still its src.
  const tiles = page.locator('.grid img[srcset]');
  assert.equal(await tiles.count(), PHOTOS + 1); // and the video's poster as its tile's background
  assert.match(await tiles.first().getAttribute('src'), /^\/files\//);
  assert.ok(await drawsAPicture(page, 'img[src$=".heic"]'), 'the HEIC tile shows a picture');
  assert.match(await page.locator('.thumb.video').first().getAttribute('style'), /background-image:url\('\/thumbs\/.*\.mp4\?w=320'\)/);
  await page.evaluate(() => window.scrollTo(0, document.querySelector('.grid').offsetTop - 60));
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(artifactsDir(), 'thumbs_status_phone.png') });
  await context.close();
});

test('the desktop page: the grid downloads thumbnails and draws the HEIC', async (t) => {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  const counter = await countBytes(page);
  await gotoUi(page, app);
  await page.waitForSelector('#fileGrid .card');
  await page.waitForLoadState('networkidle');
  await scrollToEnd(page);
  t.diagnostic(`desktop page: ${counter.bytes} bytes for the whole grid`);
  assert.ok(counter.bytes < 10 * MB, `the whole grid: ${counter.bytes} bytes`);
  const heic = page.locator('#fileGrid img[src$=".heic"]');
  await heic.scrollIntoViewIfNeeded();
  await page.waitForLoadState('networkidle');
  assert.ok(await drawsAPicture(page, '#fileGrid img[src$=".heic"]'),
    `the HEIC card shows a picture: ${await heic.evaluate((i) => JSON.stringify([i.complete, i.naturalWidth, i.currentSrc, i.srcset]))}`);
  assert.match(await page.locator('#fileGrid video').first().getAttribute('poster'), /^\/thumbs\/.*\.mp4\?w=640$/);
  await page.evaluate(() => { document.getElementById('fileGrid').scrollTop = 0; window.scrollTo(0, 0); });
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(artifactsDir(), 'thumbs_desktop_grid.png') });
  // The viewer shows the HEIC as a 2048-pixel preview, the file itself one click away.
  await heic.click();
  await page.waitForSelector('#lightbox.open');
  const src = await page.getAttribute('#lbImg', 'src');
  assert.match(src, /^\/thumbs\/.*\.heic\?w=2048$/);
  assert.ok(await page.isVisible('#lbOriginal'), 'the 原图 button');
  assert.equal(await page.innerText('#lbOriginal'), '原图');
  const requested = page.waitForRequest((r) => /\/files\/.*\.heic$/.test(decodeURI(r.url())));
  await page.click('#lbOriginal');
  await requested;
  // The file itself: drawn where the browser can, else (Chromium) its tile and the open button
  // instead of a broken picture.
  await page.waitForFunction(() => document.getElementById('lbImg').naturalWidth > 0 ||
    document.getElementById('lbFile').style.display !== 'none');
  if (await page.evaluate(() => document.getElementById('lbImg').naturalWidth > 0)) {
    assert.match(await page.getAttribute('#lbImg', 'src'), /^\/files\/.*\.heic$/);
  } else {
    assert.equal(await page.innerText('#lbOpen'), '用默认程序打开');
  }
  assert.ok(!(await page.isVisible('#lbOriginal')));
  // A JPEG opens as itself.
  await page.keyboard.press('ArrowRight');
  assert.match(await page.getAttribute('#lbImg', 'src'), /^\/files\/.*\.jpg$/);
  assert.ok(!(await page.isVisible('#lbOriginal')));
  await context.close();
});
