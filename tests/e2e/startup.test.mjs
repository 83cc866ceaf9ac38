// Start-up and shutdown of the real binary: log lines, port search, fatal stops, settings at start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, statSync, existsSync, readdirSync, utimesSync, rmSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, startApp, makeHome, waitFor, LOG_NAME, hasWindowModule } from './lib/app.mjs';
import { openUi, sessionAddress, upload } from './lib/ui.mjs';
import { startXvfb, hasProgram } from './lib/x11.mjs';

const LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)$/;

// The messages of the log text, checking each line's date-and-time prefix.
function messages(text) {
  assert.ok(text === '' || text.endsWith('\n'), 'the log ends with a line feed');
  return text.split('\n').slice(0, -1).map((l) => {
    const m = LINE.exec(l);
    assert.ok(m, `line form: ${JSON.stringify(l)}`);
    return m[1];
  });
}

// Starts the binary without waiting for HTTP and waits for the port line in its log.
// Lines of an earlier run in the same log do not count.
async function startToPort(opts = {}) {
  const home = opts.home ?? makeHome();
  const earlierLog = join(opts.uploadDir ?? join(home, 'Quorvane'), LOG_NAME);
  const skip = existsSync(earlierLog) ? readFileSync(earlierLog).length : 0;
  const app = await startApp({ ...opts, home, waitHttp: false });
  await waitFor(() => {
    if (app.proc.exitCode !== null) throw new Error(`exited early (${app.proc.exitCode}): ${app.stderr}`);
    if (!existsSync(app.logPath())) return false;
    return /HTTP 服务将使用端口: \d+\n/.test(readFileSync(app.logPath()).subarray(skip).toString());
  }, 15000, 'the port line');
  return app;
}

function listen(port, host) {
  return new Promise((resolve, reject) => {
    const s = net.createServer((c) => c.destroy());
    s.once('error', reject);
    s.listen({ port, host, exclusive: true }, () => resolve(s));
  });
}
const closeServer = (s) => new Promise((r) => s.close(r));

function filesNamed(dir, name) {
  const found = [];
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.name === name) found.push(join(e.path ?? e.parentPath, e.name));
  }
  return found;
}

function writeSettings(home, content) {
  const dir = join(home, '.config', 'Quorvane');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'config.json'), content);
  return join(dir, 'config.json');
}

test('start writes its four lines, SIGTERM the exit line, and the exit status is 0', async () => {
  const app = await startToPort();
  try {
    const upload = join(app.home, 'Quorvane');
    assert.deepEqual(messages(app.log()).slice(0, 4), [
      '===== 应用启动 =====',
      `保存目录: ${upload}`,
      `日志文件: ${join(upload, LOG_NAME)}`,
      'HTTP 服务将使用端口: 5000',
    ]);
    const { code, signal } = await app.stop('SIGTERM');
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(messages(app.log()).at(-1), '===== 应用退出 =====');
    assert.equal(app.stderr, '');
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('a taken port 5000 moves the service to 5001', async () => {
  const blocker = await listen(5000);
  const app = await startToPort();
  try {
    assert.ok(messages(app.log()).includes('HTTP 服务将使用端口: 5001'), app.log());
  } finally {
    await app.stop();
    app.cleanup();
    await closeServer(blocker);
  }
});

test('connections of an earlier run still closing do not move the service off 5000', async () => {
  // The server side closes first, so the connection on port 5000 lingers in TIME_WAIT.
  const server = await listen(5000);
  await new Promise((resolve, reject) => {
    const c = net.connect({ port: 5000, host: '127.0.0.1' });
    c.once('error', reject);
    c.once('close', resolve);
    c.resume();
  });
  await closeServer(server);
  const app = await startToPort();
  try {
    assert.ok(messages(app.log()).includes('HTTP 服务将使用端口: 5000'), app.log());
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('no free port from 5000 to 5099 ends the process with status 1', async () => {
  const blockers = [];
  for (let p = 5000; p < 5100; p++) blockers.push(await listen(p));
  const app = await startApp({ waitHttp: false });
  try {
    const { code } = await app.exited;
    assert.equal(code, 1);
    const msgs = messages(app.log());
    assert.equal(msgs.at(-1), '找不到可用端口');
    assert.ok(!msgs.some((m) => m.startsWith('HTTP 服务将使用端口')));
  } finally {
    await app.stop();
    app.cleanup();
    await Promise.all(blockers.map(closeServer));
  }
});

test('an upload folder that cannot be created ends the process before any log file exists', async () => {
  const home = makeHome();
  writeFileSync(join(home, 'plain'), 'a file, not a folder');
  const target = join(home, 'plain', 'uploads');
  writeSettings(home, JSON.stringify({ uploadDir: target }));
  const app = await startApp({ home, waitHttp: false, uploadDir: target });
  try {
    const { code } = await app.exited;
    assert.equal(code, 1);
    const msgs = messages(app.stderr);
    assert.equal(msgs.length, 1, app.stderr);
    assert.match(msgs[0], /^无法创建保存目录:\S.*: Not a directory$/);
    assert.ok(msgs[0].includes(join(home, 'plain')), msgs[0]);
    assert.deepEqual(filesNamed(home, LOG_NAME), []);
    assert.equal(existsSync(join(home, 'Quorvane')), false);
  } finally {
    app.cleanup();
  }
});

test('a restart appends to the same log file', async () => {
  const home = makeHome();
  const first = await startToPort({ home });
  assert.equal((await first.stop()).code, 0);
  const before = first.log();
  const second = await startToPort({ home });
  try {
    assert.equal((await second.stop()).code, 0);
    const text = second.log();
    assert.ok(text.startsWith(before), 'earlier lines stay in front');
    const msgs = messages(text);
    assert.equal(msgs.filter((m) => m === '===== 应用启动 =====').length, 2);
    assert.equal(msgs.filter((m) => m === '===== 应用退出 =====').length, 2);
    assert.equal(messages(text.slice(before.length))[0], '===== 应用启动 =====');
  } finally {
    second.cleanup();
  }
});

test('a blank or broken settings file leaves the default folder and is not rewritten', async () => {
  for (const content of ['{\n  "uploadDir": "   "\n}', '{"uploadDir": "/x"', '', 'null', '{"uploadDir": 7}']) {
    const home = makeHome();
    const file = writeSettings(home, content);
    const past = new Date(Date.now() - 3600_000);
    utimesSync(file, past, past);
    const mtime = statSync(file).mtimeMs;
    const app = await startToPort({ home });
    try {
      assert.ok(messages(app.log()).includes(`保存目录: ${join(home, 'Quorvane')}`), `${content}: ${app.log()}`);
      assert.equal((await app.stop()).code, 0);
      assert.equal(readFileSync(file, 'utf8'), content);
      assert.equal(statSync(file).mtimeMs, mtime);
    } finally {
      app.cleanup();
    }
  }
});

test('a saved folder is used as stored', async () => {
  const home = makeHome();
  const target = join(home, 'saved & co', '照片');
  writeSettings(home, JSON.stringify({ uploadDir: target }).replace('&', '\\u0026'));
  const app = await startToPort({ home, uploadDir: target });
  try {
    assert.ok(messages(app.log()).includes(`保存目录: ${target}`), app.log());
    assert.ok(statSync(target).isDirectory());
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('command lines: exit status and first line; --help, --version and refusals start nothing', () => {
  const usage = "Usage: quorvane [OPTION]...";
  const refused = (why) => ({ code: 2, stderr: [`quorvane: ${why}`, "Try 'quorvane --help'."] });
  const cases = [
    [['--help'], { code: 0, stdout: usage }],
    [['-h'], { code: 0, stdout: usage }],
    [['--help', '--frob'], { code: 0, stdout: usage }],
    [['--version'], { code: 0, stdout: /^quorvane \d+\.\d+\.\d+$/ }],
    [['--port', '0'], refused("invalid port '0' (a number from 1 to 65535)")],
    [['--port=65536'], refused("invalid port '65536' (a number from 1 to 65535)")],
    [['--port', 'x'], refused("invalid port 'x' (a number from 1 to 65535)")],
    [['--port'], refused("option '--port' needs a value")],
    [['--frob'], refused("unknown option '--frob'")],
    [['--upload-dir'], refused("option '--upload-dir' needs a value")],
    [['--upload-dir='], refused("option '--upload-dir' needs a folder")],
    [['--headless=1'], refused("option '--headless' takes no value")],
    [['photo.jpg'], refused("unexpected argument 'photo.jpg'")],
  ];
  for (const [args, want] of cases) {
    const home = makeHome();
    try {
      const r = spawnSync(BIN, args, {
        encoding: 'utf8', timeout: 10000,
        // English: the refusals are English whatever the language, the help line follows it.
        env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), LANG: 'en_US.UTF-8' },
      });
      const shown = args.join(' ');
      assert.equal(r.status, want.code, `${shown}: ${r.stdout}${r.stderr}`);
      if (want.stdout) {
        const first = r.stdout.split('\n')[0];
        if (want.stdout instanceof RegExp) assert.match(first, want.stdout, shown);
        else assert.equal(first, want.stdout, shown);
        assert.equal(r.stderr, '', shown);
      } else {
        assert.equal(r.stdout, '', shown);
        assert.deepEqual(r.stderr.split('\n'), [...want.stderr, ''], shown);
      }
      assert.deepEqual(readdirSync(home), [], `${shown}: no upload folder, log or settings`);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  }
});

// A stand-in for the desktop's opener that notes what it was asked to open.
function fakeOpener(home) {
  const bin = join(home, 'bin');
  const opened = join(home, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened}"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { env: { PATH: `${bin}:${process.env.PATH}` }, opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8') : '') };
}

const windowBuild = () => hasWindowModule() && hasProgram('Xvfb') && hasProgram('xdotool');

test('command lines that start the program: what --headless, --upload-dir and --port change', async (t) => {
  const settingsFile = (home) => join(home, '.config', 'Quorvane', 'config.json');
  const cases = [
    {
      name: '--headless with a display: no window, no browser, the page address on standard output',
      skip: !windowBuild() && 'needs the window build, Xvfb and xdotool',
      async run(home) {
        const xvfb = await startXvfb();
        const opener = fakeOpener(home);
        const app = await startApp({ home, args: ['--headless'], env: { DISPLAY: xvfb.display, ...opener.env } });
        try {
          const { url } = await sessionAddress(app);
          assert.ok((await openUi(app)).cookie, `the printed address ${url} signs in`);
          const windows = spawnSync('xdotool', ['search', '--name', '^Quorvane$'], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' });
          assert.equal(windows.stdout, '', 'no window');
          assert.equal(opener.opened(), '', 'no browser either');
        } finally {
          await app.stop();
          await xvfb.stop();
        }
      },
    },
    {
      name: '--upload-dir: files land there, the settings file stays unwritten; a switch from the page still saves',
      async run(home) {
        const dir = join(home, 'this run');
        const app = await startApp({ home, args: ['--upload-dir', dir], uploadDir: dir });
        try {
          assert.ok(messages(app.log()).includes(`保存目录: ${dir}`), app.log());
          const up = await upload(app, 'a.txt', Buffer.from('hello'), 'trip');
          assert.equal(up.status, 200, up.body);
          assert.equal(readFileSync(join(dir, 'trip', JSON.parse(up.body).filename), 'utf8'), 'hello');
          assert.equal(existsSync(join(home, 'Quorvane')), false, 'the default folder is not made');
          assert.equal(existsSync(settingsFile(home)), false);
          const picked = join(home, 'picked');
          assert.deepEqual(await (await openUi(app)).call('SetUploadDir', picked), { ok: null });
          assert.deepEqual(JSON.parse(readFileSync(settingsFile(home), 'utf8')), { uploadDir: picked });
        } finally {
          await app.stop();
        }
      },
    },
    {
      name: '--upload-dir=DIR relative: made absolute on the working folder',
      async run(home) {
        const app = await startApp({ home, cwd: home, args: ['--upload-dir=rel/up'], uploadDir: join(home, 'rel', 'up') });
        try {
          assert.ok(messages(app.log()).includes(`保存目录: ${join(home, 'rel', 'up')}`), app.log());
          assert.equal(existsSync(settingsFile(home)), false);
        } finally {
          await app.stop();
        }
      },
    },
    {
      name: '--port 5050: the search starts there',
      async run(home) {
        const app = await startApp({ home, args: ['--port', '5050'] });
        try {
          assert.equal(app.port, 5050);
        } finally {
          await app.stop();
        }
      },
    },
    {
      name: '--port=5050 taken: the next free one',
      async run(home) {
        const blocker = await listen(5050);
        const app = await startApp({ home, args: ['--port=5050'] });
        try {
          assert.equal(app.port, 5051);
        } finally {
          await app.stop();
          await closeServer(blocker);
        }
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.skip || false }, async () => {
      const home = makeHome();
      try {
        await c.run(home);
      } finally {
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
