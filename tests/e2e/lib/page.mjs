// Helpers for browser tests of the desktop page: generated test pictures, a stand-in bridge for
// cases the real program cannot be driven into, and the artifacts folder for screenshots.
import http from 'node:http';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, resolve, sep } from 'node:path';
import { encodePng } from './png.mjs';

// An RGB PNG of the given size: a diagonal blend between two colours with a soft circle, so
// screenshots show where the picture sits and how it is scaled.
export function makePng(width, height, { from = [59, 130, 246], to = [16, 185, 129] } = {}) {
  const cx = width / 2;
  const cy = height / 2;
  const r2 = (Math.min(width, height) / 4) ** 2;
  return encodePng({
    width,
    height,
    pixel: (x, y) => {
      const t = (x / width + y / height) / 2;
      const inside = (x - cx) ** 2 + (y - cy) ** 2 < r2;
      return from.map((f, c) => {
        const v = f + (to[c] - f) * t;
        return inside ? 255 - (255 - v) * 0.35 : v;
      });
    },
  });
}

// Replaces the page's bridge by `handlers` (method name -> function run in node; a thrown text or
// error becomes the rejection text). Call before the page loads. Emit events with
// `emit(page, name, ...values)`.
export async function installStubBridge(page, handlers) {
  await page.exposeFunction('__qvStubCall', async (name, args) => {
    const h = handlers[name];
    if (!h) return { error: `unknown method ${name}` };
    try {
      return { ok: await h(...args) };
    } catch (e) {
      return { error: typeof e === 'string' ? e : String(e?.message ?? e) };
    }
  });
  await page.addInitScript(() => {
    const listeners = {};
    window.qv = {
      call: (name, ...args) =>
        window.__qvStubCall(name, args).then((r) => ('error' in r ? Promise.reject(r.error) : r.ok)),
      on: (name, fn) => { (listeners[name] ||= []).push(fn); },
    };
    window.__qvEmit = (name, ...values) => { for (const fn of listeners[name] || []) fn(...values); };
  });
}

export function emit(page, name, ...values) {
  return page.evaluate(([n, v]) => window.__qvEmit(n, ...v), [name, values]);
}

// Records every bridge call the page makes from now on (name and arguments) without changing it.
export function spyBridge(page) {
  return page.evaluate(() => {
    const real = window.qv.call;
    window.__qvCalls = [];
    window.qv.call = (name, ...args) => {
      window.__qvCalls.push([name, ...args]);
      return real.call(window.qv, name, ...args);
    };
  });
}

export function bridgeCalls(page) {
  return page.evaluate(() => window.__qvCalls.slice());
}

export function artifactsDir() {
  const dir = join(process.env.QV_SOURCE_DIR ?? '.', 'tests', 'e2e', 'artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Serves the page assets the way the window does, without the program: the page from its source
// folder frontend/desktop (its stylesheet and scripts load from beside it), "/files/..." from
// `uploadDir` (percent-decoded) and "/qrcode" as a generated picture. For page behaviour the
// program cannot be driven into; pair with installStubBridge.
export async function servePage(uploadDir) {
  const desktop = join(process.env.QV_SOURCE_DIR ?? '.', 'frontend', 'desktop');
  const qr = makePng(64, 64, { from: [0, 0, 0], to: [90, 90, 90] });
  const types = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.png': 'image/png',
    '.jpg': 'image/jpeg',
  };
  const server = http.createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (path === '/qrcode') {
      res.writeHead(200, { 'content-type': 'image/png' }).end(qr);
      return;
    }
    // The page's "../shared/x.js" reaches here as "/shared/x.js".
    const shared = join(desktop, '..', 'shared');
    const root = path.startsWith('/files/') ? uploadDir : path.startsWith('/shared/') ? shared : desktop;
    const rel = path.startsWith('/files/') ? path.slice(7) : path.startsWith('/shared/') ? path.slice(8) : path === '/' ? 'index.html' : path.slice(1);
    const file = resolve(root, rel);
    if (!file.startsWith(resolve(root) + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('404 page not found\n');
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((r) => server.close(r)),
  };
}
