// The UI origin of a running program (headless mode): the session address it prints, a signed-in
// cookie, bridge calls, the event stream and raw requests with any headers.
import http from 'node:http';
import { waitFor } from './app.mjs';

// The answer to a launch address that was used already or never made.
export const USED_LINK = '此链接只能打开一次。运行 quorvane --page 获取新链接。';

const SESSION_LINE = /^(http:\/\/127\.0\.0\.1:(\d+))\/\?session=([0-9a-f]{64})$/m;

// One request with exactly the given headers (node's fetch would set Host and Origin itself).
// Resolves to {status, headers, body (text)}.
export function rawRequest({ host = '127.0.0.1', port, method = 'GET', path = '/', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path, headers, setHost: !('Host' in headers || 'host' in headers) });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(15000, () => req.destroy(new Error(`no answer to ${method} ${path}`)));
    req.end(body);
  });
}

// The session address the program printed: {url, origin, port, secret}. It opens one session only.
export async function sessionAddress(app) {
  const m = await waitFor(() => SESSION_LINE.exec(app.stdout), 10000, 'the UI address on standard output');
  const [url, origin, portText, secret] = m;
  return { url, origin, port: Number(portText), secret };
}

// The signed-in UI of each program, so that every test of a file can share the one session, and
// the cookies of a browser page that signed in first.
const signedIn = new WeakMap();
const browserCookies = new WeakMap();

// Reads the session address from the program's standard output and signs in with it (once per
// program: later calls give the same signed-in UI).
export async function openUi(app) {
  if (signedIn.has(app)) return signedIn.get(app);
  const { url, origin, port, secret } = await sessionAddress(app);
  let signIn;
  let setCookie = [];
  let cookie;
  const inBrowser = browserCookies.get(app)?.find((c) => c.name === `qv_session_${port}`);
  if (inBrowser) {
    cookie = `${inBrowser.name}=${inBrowser.value}`;  // a browser page used the address up
  } else {
    signIn = await rawRequest({ port, path: `/?session=${secret}` });
    if (signIn.status !== 303 && signIn.status !== 302) throw new Error(`sign-in answered ${signIn.status}`);
    setCookie = [].concat(signIn.headers['set-cookie'] ?? []);
    if (setCookie.length !== 1) throw new Error('sign-in set no cookie');
    cookie = setCookie[0].split(';')[0];
  }

  const ui = {
    url, origin, port, secret, cookie, setCookie: setCookie[0], signIn,
    // A request as the page makes it: own Host, the cookie, no Origin unless given.
    request(path, { method = 'GET', headers = {}, body } = {}) {
      return rawRequest({ port, method, path, headers: { Host: `127.0.0.1:${port}`, Cookie: cookie, ...headers }, body });
    },
    // POST /_bridge/call/<name> with `args` (an array, or a text sent as it is).
    async callRaw(name, args, headers = {}) {
      const body = typeof args === 'string' ? args : JSON.stringify(args);
      const r = await ui.request(`/_bridge/call/${encodeURIComponent(name)}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body,
      });
      let reply = null;
      try { reply = JSON.parse(r.body); } catch { /* not JSON: left null */ }
      return { ...r, reply };
    },
    // The decoded reply of a call: {ok: value} or {error: text}.
    async call(name, ...args) {
      const r = await ui.callRaw(name, args);
      if (!r.reply) throw new Error(`${name}: ${r.status} ${r.body}`);
      return r.reply;
    },
    events: () => openEvents(port, cookie),
  };
  signedIn.set(app, ui);
  return ui;
}

// Opens the program's page in a browser page: the first time through the session address, as the
// window does; afterwards (the address is used up) with the cookie of that first sign-in.
export async function gotoUi(page, app) {
  const { url, origin } = await sessionAddress(app);
  const ui = signedIn.get(app);
  let cookies = browserCookies.get(app);
  if (!cookies && ui) {
    const [name, value] = ui.cookie.split('=');
    cookies = [{ name, value, url: origin, httpOnly: true, sameSite: 'Strict' }];
  }
  if (!cookies) {
    const res = await page.goto(url);
    if (res?.status() !== 200) throw new Error(`session address answered ${res?.status()}`);
    browserCookies.set(app, await page.context().cookies(origin));
    return;
  }
  await page.context().addCookies(cookies);
  await page.goto(`${origin}/`);
}

// An open event stream: every event as {name, values}; wait for one with `next`.
export function openEvents(port, cookie) {
  const events = [];
  let waiters = [];
  let buffer = '';
  let req;
  const connected = new Promise((resolve, reject) => {
    req = http.request({ host: '127.0.0.1', port, path: '/_bridge/events', headers: { Host: `127.0.0.1:${port}`, Cookie: cookie } });
    req.on('response', (res) => {
      if (res.statusCode !== 200) {
        reject(new Error(`event stream answered ${res.statusCode}`));
        res.resume();
        return;
      }
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = 'message';
          const data = [];
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) name = line.slice(7);
            else if (line.startsWith('data: ')) data.push(line.slice(6));
          }
          if (!data.length) continue; // a comment or the retry hint
          events.push({ name, values: JSON.parse(data.join('\n')) });
          const ready = waiters;
          waiters = [];
          for (const w of ready) w();
        }
      });
      resolve(res);
    });
    req.on('error', reject);
    req.end();
  });
  return {
    events,
    connected,
    // The first event named `name` after the `from`-th event (default: any so far) that matches.
    async next(name, { from = 0, match = () => true, ms = 10000 } = {}) {
      const end = Date.now() + ms;
      for (;;) {
        const hit = events.slice(from).find((e) => e.name === name && match(e.values));
        if (hit) return hit;
        const left = end - Date.now();
        if (left <= 0) throw new Error(`no ${name} event within ${ms} ms (got ${JSON.stringify(events)})`);
        await new Promise((resolve) => {
          const t = setTimeout(resolve, Math.min(left, 250));
          waiters.push(() => { clearTimeout(t); resolve(); });
        });
      }
    },
    close() { req.destroy(); },
  };
}

// A multipart upload to the HTTP service, as a phone sends it.
export async function upload(app, name, bytes, tag) {
  const form = new FormData();
  form.append('file', new Blob([bytes]), name);
  if (tag !== undefined) form.append('tag', tag);
  const res = await fetch(`${app.base}/upload`, { method: 'POST', body: form });
  return { status: res.status, body: await res.text() };
}
