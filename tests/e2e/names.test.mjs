// Received files keep their names: the sender's name is kept with each file and comes back after a
// restart, and keepNames stores files under that name, made safe. Against the real binary.
import { test, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, LOG_NAME, makeHome, startApp, waitFor } from './lib/app.mjs';
import { openUi } from './lib/ui.mjs';

const apps = [];
after(async () => {
  for (const app of apps) {
    await app.stop();
    app.cleanup();
  }
});

async function start(opts) {
  const app = await startApp(opts);
  apps.push(app);
  return app;
}

// Every byte but letters, digits and ". _ -" percent-encoded: an RFC 2231 value carries any name,
// a line feed included, to the server as sent.
function rfc2231(name) {
  return [...Buffer.from(name, 'utf8')]
    .map((b) => (/[A-Za-z0-9._-]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`))
    .join('');
}

// A multipart upload of `bytes` named `name`; resolves to the reply's JSON.
async function send(app, name, bytes, tag) {
  const boundary = `qv-names-${randomBytes(8).toString('hex')}`;
  const head = (tag === undefined ? '' : `--${boundary}\r\nContent-Disposition: form-data; name="tag"\r\n\r\n${tag}\r\n`) +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename*=UTF-8''${rfc2231(name)}\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n';
  const res = await fetch(`${app.base}/upload`, {
    method: 'POST',
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
    body: Buffer.concat([Buffer.from(head), Buffer.from(bytes), Buffer.from(`\r\n--${boundary}--\r\n`)]),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${JSON.stringify(name)}: ${text}`);
  return JSON.parse(text);
}

const encodePath = (url) => url.split('/').map(encodeURIComponent).join('/');

async function served(app, url) {
  const res = await fetch(app.base + encodePath(url));
  return { status: res.status, bytes: Buffer.from(await res.arrayBuffer()) };
}

async function listed(app) {
  return (await fetch(`${app.base}/api/files`)).json();
}

// filename -> originalName of every listed record.
async function namesListed(app) {
  return Object.fromEntries((await listed(app)).map((r) => [r.filename, r.originalName]));
}

const configPath = (home) => join(home, '.config', 'Quorvane', 'config.json');
const sha = (b) => createHash('sha256').update(b).digest('hex');

describe('keepNames on (--keep-names)', () => {
  let app;
  const up = () => app.uploadDir;

  test('client names become safe stored names inside the tag folder, listed and served', async () => {
    app = await start({ args: ['--keep-names'] });
    const ui = await openUi(app);
    assert.deepEqual(await ui.call('GetKeepNames'), { ok: true });

    const cases = [
      // client name, stored name (a pattern: the clock's name, as without keepNames), name recorded
      ['IMG_0412.jpg', 'IMG_0412.jpg'],
      ['合同.pdf', '合同.pdf'],
      ['😀 party 🎉.png', '😀 party 🎉.png'],
      [`${'a'.repeat(296)}.jpg`, `${'a'.repeat(251)}.jpg`],  // 300 bytes: cut to 255, extension kept
      [`${'旅'.repeat(100)}.jpg`, `${'旅'.repeat(83)}.jpg`],
      ['../x.jpg', 'x.jpg', 'x.jpg'],  // the sender's folders are never part of the name
      ['a/b.jpg', 'b.jpg', 'b.jpg'],
      ['.hidden.jpg', 'hidden.jpg'],
      ['line\nfeed.jpg', 'linefeed.jpg'],
      ['UPPER.JPG', 'UPPER.jpg'],
      ['#1 100%.txt', '#1 100%.txt'],
      ['. . .', /^\d+\.$/],  // nothing usable is left
      ['\u0001', /^\d+\.bin$/],
    ];
    for (const [i, [client, want, recorded = client]] of cases.entries()) {
      const bytes = Buffer.from(`file ${i}: ${client}`);
      const reply = await send(app, client, bytes, 'names');
      const shown = JSON.stringify(client);
      if (want instanceof RegExp) assert.match(reply.filename, want, shown);
      else assert.equal(reply.filename, want, shown);
      assert.equal(reply.tag, 'names', shown);
      assert.equal(reply.url, `/files/names/${reply.filename}`, shown);
      assert.ok(Buffer.byteLength(reply.filename) <= 255, shown);
      assert.deepEqual(readFileSync(join(up(), 'names', reply.filename)), bytes, shown);
      const got = await served(app, reply.url);
      assert.equal(got.status, 200, shown);
      assert.deepEqual(got.bytes, bytes, shown);
      const record = (await listed(app)).find((r) => r.url === reply.url);
      assert.equal(record?.originalName, recorded, shown);
      assert.equal(record.filename, reply.filename, shown);
    }
    // Nothing landed anywhere but in the tag folder, and no settings were written for the option.
    assert.equal(existsSync(configPath(app.home)), false);
  });

  test('two parallel uploads of one name get "same.jpg" and "same (2).jpg", both whole', async () => {
    const a = randomBytes(3 << 20);
    const b = randomBytes(3 << 20);
    const replies = await Promise.all([send(app, 'same.jpg', a, 'pair'), send(app, 'same.jpg', b, 'pair')]);
    assert.deepEqual(replies.map((r) => r.filename).sort(), ['same (2).jpg', 'same.jpg']);
    const stored = ['same.jpg', 'same (2).jpg'].map((n) => sha(readFileSync(join(up(), 'pair', n))));
    assert.deepEqual(stored.sort(), [sha(a), sha(b)].sort());
    // A third one, after them, takes the next number.
    assert.equal((await send(app, 'SAME.JPG', 'c', 'pair')).filename, 'SAME.jpg');
    assert.equal((await send(app, 'same.jpg', 'd', 'pair')).filename, 'same (3).jpg');
  });

  test('a file sent as the log file\'s name lands in its tag folder; the log stays the log', async () => {
    const before = readFileSync(app.logPath(), 'utf8');
    const reply = await send(app, LOG_NAME, 'not the log');
    assert.equal(reply.url, `/files/默认/${LOG_NAME}`);
    assert.equal(readFileSync(join(up(), '默认', LOG_NAME), 'utf8'), 'not the log');
    const log = await waitFor(() => {
      const now = readFileSync(app.logPath(), 'utf8');
      return now.includes(`收到文件: tag=默认 name=${LOG_NAME}`) && now;
    }, 10000, 'the upload\'s log line');
    assert.ok(log.startsWith(before), 'the log was only appended to');
    assert.equal((await served(app, `/files/${LOG_NAME}`)).status, 404);
    assert.equal((await served(app, reply.url)).bytes.toString(), 'not the log');
  });
});

describe('restart', () => {
  test('files come back with their sender\'s names (keepNames off and on); files put in by hand as they are', async () => {
    const home = makeHome();
    let app = await start({ home });
    let ui = await openUi(app);
    assert.deepEqual(await ui.call('GetKeepNames'), { ok: false });
    const off = await send(app, '合同.pdf', 'contract', '文档');
    assert.match(off.filename, /^\d+\.pdf$/);

    assert.deepEqual(await ui.call('SetKeepNames', true), { ok: null });
    assert.equal(readFileSync(configPath(home), 'utf8'), '{\n  "uploadDir": "",\n  "keepNames": true\n}');
    const on = await send(app, 'IMG_0412.JPG', 'photo', '文档');
    assert.equal(on.filename, 'IMG_0412.jpg');
    assert.match((await ui.call('SetKeepNames', 'true')).error, /^argument 1 of SetKeepNames must be true or false/);
    writeFileSync(join(app.uploadDir, '文档', 'by-hand.jpg'), 'by hand');
    assert.equal((await app.stop()).code, 0);

    app = await start({ home });
    ui = await openUi(app);
    assert.deepEqual(await ui.call('GetKeepNames'), { ok: true });
    assert.deepEqual(await namesListed(app), {
      [off.filename]: '合同.pdf',
      'IMG_0412.jpg': 'IMG_0412.JPG',
      'by-hand.jpg': 'by-hand.jpg',
    });

    // A folder switch keeps the option in the settings file; turning it off gives back the form the
    // file has for a user who never turned it on.
    const moved = join(home, 'moved');
    assert.deepEqual(await ui.call('SetUploadDir', moved), { ok: null });
    assert.equal(readFileSync(configPath(home), 'utf8'), `{\n  "uploadDir": "${moved}",\n  "keepNames": true\n}`);
    assert.deepEqual(await ui.call('SetKeepNames', false), { ok: null });
    assert.equal(readFileSync(configPath(home), 'utf8'), `{\n  "uploadDir": "${moved}"\n}`);
    assert.match((await send(app, 'IMG_0413.JPG', 'photo', '文档')).filename, /^\d+\.jpg$/);
  });
});

// A mount namespace of our own, held by a sleeping process: file systems mounted in it are seen
// only by programs started in it, and by us through /proc/<pid>/root.
async function mountNamespace() {
  const holder = spawn('unshare', ['--mount', '--propagation', 'private', 'sleep', '600'], { stdio: 'ignore' });
  const own = readlinkSync('/proc/self/ns/mnt');
  const ready = await waitFor(() => {
    if (holder.exitCode !== null) return 'gone';
    try {
      return readlinkSync(`/proc/${holder.pid}/ns/mnt`) !== own && 'ok';
    } catch {
      return false;
    }
  }, 5000, 'the mount namespace').catch(() => 'gone');
  if (ready !== 'ok') {
    holder.kill('SIGKILL');
    return null;
  }
  return {
    pid: holder.pid,
    mount(type, dir) {
      return spawnSync('nsenter', ['-t', String(holder.pid), '-m', 'mount', '-t', type, type, dir], { encoding: 'utf8' });
    },
    close() { holder.kill('SIGKILL'); },
  };
}

describe('upload folders on other file systems', () => {
  for (const [type, keepsNames] of [['tmpfs', true], ['ramfs', false]]) {
    test(`${type}: uploads work as before and the sender's names ${keepsNames ? 'come back' : 'are logged once as not kept'}`, async (t) => {
      const ns = await mountNamespace();
      if (!ns) return t.skip('cannot make a mount namespace here (unshare --mount needs root)');
      const home = makeHome();
      const dir = join(home, 'up');
      mkdirSync(dir);
      try {
        const mounted = ns.mount(type, dir);
        if (mounted.status !== 0) return t.skip(`cannot mount ${type}: ${mounted.stderr.trim()}`);
        mkdirSync(join(home, '.config', 'Quorvane'), { recursive: true });
        writeFileSync(configPath(home), JSON.stringify({ uploadDir: dir }));
        const inNs = { home, bin: 'nsenter', args: ['-t', String(ns.pid), '-m', '--', BIN], uploadDir: `/proc/${ns.pid}/root${dir}` };

        let app = await start(inNs);
        assert.equal(existsSync(join(dir, LOG_NAME)), false, 'the log lies on the mounted file system');
        const sent = [];
        for (const name of ['IMG_0412.JPG', '合同.pdf', 'x.txt']) {
          const reply = await send(app, name, `content of ${name}`);
          assert.match(reply.filename, /^\d+\.[a-z]+$/);
          assert.equal((await served(app, reply.url)).bytes.toString(), `content of ${name}`);
          sent.push([reply.filename, name]);
        }
        const notKept = () => app.log().split('\n').filter((l) => l.includes('无法保存原文件名'));
        if (keepsNames) {
          assert.deepEqual(notKept(), []);
        } else {
          assert.equal(notKept().length, 1, app.log());
          assert.ok(notKept()[0].includes(`无法保存原文件名: dir=${dir} err=set user.quorvane.name: `), notKept()[0]);
        }
        assert.equal((await app.stop()).code, 0);

        app = await start({ ...inNs, args: [...inNs.args, '--keep-names'] });
        assert.deepEqual(await namesListed(app),
          Object.fromEntries(sent.map(([stored, name]) => [stored, keepsNames ? name : stored])));
        const kept = await send(app, '合同.pdf', 'again');
        assert.equal(kept.filename, '合同.pdf');
        assert.equal((await served(app, kept.url)).bytes.toString(), 'again');
        assert.equal((await app.stop()).code, 0);
      } finally {
        ns.close();
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
