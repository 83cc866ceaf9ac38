// One running copy per user: the control socket in XDG_RUNTIME_DIR that --page, --pause and
// --resume talk to, a second launch with a window that shows the first one's window instead, and
// the start-at-login entry the desktop page's switch writes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { BIN, hasWindowModule, makeHome, sleep, startApp, waitFor } from './lib/app.mjs';
import { USED_LINK, openUi, rawRequest, sessionAddress } from './lib/ui.mjs';
import { hasProgram, startXvfb } from './lib/x11.mjs';

const execFile = promisify(execFileCb);
const skip = BIN ? false : 'QV_BIN is not set';

const started = [];
after(async () => {
  for (const { app, cleanup } of started) {
    await app.stop();
    if (cleanup) app.cleanup();
  }
});

// A home of its own with a private runtime folder, as a login session has.
function makeSession() {
  const home = makeHome('qv-instance-');
  const run = join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  return { home, run, env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_RUNTIME_DIR: run, LANG: 'C.UTF-8' } };
}

async function launch(opts) {
  const app = await startApp(opts);
  started.push({ app, cleanup: true });
  return app;
}

// The program run to its end: {code, stdout, stderr}.
async function run(args, env) {
  try {
    const { stdout, stderr } = await execFile(BIN, args, { env, timeout: 30000 });
    return { code: 0, stdout, stderr };
  } catch (e) {
    if (e.code === undefined || typeof e.code !== 'number') throw e;
    return { code: e.code, stdout: e.stdout, stderr: e.stderr };
  }
}

const LINK = /^http:\/\/127\.0\.0\.1:(\d+)\/\?session=([0-9a-f]{64})\n$/;

test('a headless copy gives new one-time links, pauses and resumes when asked', { skip, timeout: 120000 }, async () => {
  const { home, run: runDir, env } = makeSession();
  const app = await launch({ home, args: ['--headless'], env: { XDG_RUNTIME_DIR: runDir } });
  assert.equal(statSync(join(runDir, 'quorvane')).mode & 0o777, 0o700, 'the socket folder is private');
  await sessionAddress(app);  // printed once the start is done

  const page = await run(['--page'], env);
  assert.equal(page.code, 0, page.stderr);
  const [, portText, token] = LINK.exec(page.stdout) ?? [];
  assert.ok(token, page.stdout);
  const port = Number(portText);
  const first = await rawRequest({ port, path: `/?session=${token}` });
  assert.equal(first.status, 303);
  const cookie = [].concat(first.headers['set-cookie'])[0].split(';')[0];
  assert.equal((await rawRequest({ port, path: '/', headers: { Host: `127.0.0.1:${port}`, Cookie: cookie } })).status, 200);
  // Used once: the next try is told how to get another.
  const again = await rawRequest({ port, path: `/?session=${token}` });
  assert.equal(again.status, 403);
  assert.equal(again.body, `${USED_LINK}\n`);
  assert.equal(again.headers['set-cookie'], undefined);
  // Each request mints its own; the link printed at start still works as well.
  const next = await run(['--page'], env);
  assert.match(next.stdout, LINK);
  assert.notEqual(next.stdout, page.stdout);
  assert.equal((await openUi(app)).signIn.status, 303);

  for (const [option, line] of [['--pause', '已暂停接收'], ['--resume', '已继续接收']]) {
    const r = await run([option], env);
    assert.deepEqual(r, { code: 0, stdout: `${line}\n`, stderr: '' }, option);
    await waitFor(() => app.log().includes(`${line}\n`), 10000, `the log line ${line}`);
  }

  // A second headless copy runs on beside it without the socket; requests still reach the first.
  const other = await launch({ env: { XDG_RUNTIME_DIR: runDir } , args: ['--headless'] });
  await waitFor(() => other.log().includes('另一个 Quorvane 持有控制套接字，本次独立运行\n'), 10000, 'the note of the second copy');
  assert.equal(LINK.exec((await run(['--page'], env)).stdout)?.[1], portText);
  await other.stop();

  // Once it ended, nobody answers.
  assert.deepEqual(await app.stop(), { code: 0, signal: null });
  assert.equal(existsSync(join(runDir, 'quorvane', 'control')), false, 'the socket went with its holder');
  for (const option of ['--page', '--pause', '--resume']) {
    assert.deepEqual(await run([option], env), { code: 1, stdout: '', stderr: 'quorvane: Quorvane 没有运行\n' }, option);
    assert.deepEqual(await run([option], { ...env, LANG: 'en_US.UTF-8' }),
      { code: 1, stdout: '', stderr: 'quorvane: Quorvane is not running\n' }, option);
  }
});

test('without XDG_RUNTIME_DIR there is no socket, and the client options say so', { skip, timeout: 60000 }, async () => {
  const app = await launch({ args: ['--headless'] });
  await waitFor(() => app.log().includes('未设置 XDG_RUNTIME_DIR，没有控制套接字：--page、--pause、--resume 连不到本程序\n'),
    10000, 'the note');
  const { home, run: runDir, env } = makeSession();
  try {
    delete env.XDG_RUNTIME_DIR;
    assert.deepEqual(await run(['--page'], env), {
      code: 1, stdout: '', stderr: 'quorvane: 未设置 XDG_RUNTIME_DIR，连不到正在运行的 Quorvane\n',
    });
    assert.deepEqual(await run(['--page'], { ...env, LANG: 'en_US.UTF-8' }), {
      code: 1, stdout: '', stderr: 'quorvane: XDG_RUNTIME_DIR is not set, so the running Quorvane cannot be reached\n',
    });
    // A runtime folder others may enter is not trusted.
    mkdirSync(join(runDir, 'quorvane'), { mode: 0o755 });
    const open = await run(['--pause'], { ...env, XDG_RUNTIME_DIR: runDir });
    assert.equal(open.code, 1);
    assert.match(open.stderr, /^quorvane: refusing .*quorvane: not a folder of this user closed to others\n$/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('the start-at-login switch writes a valid entry and removes it', { skip, timeout: 60000 }, async () => {
  const { home, run: runDir } = makeSession();
  // The program as installed: `quorvane` on PATH is this very binary.
  const bin = join(home, 'bin');
  mkdirSync(bin);
  symlinkSync(BIN, join(bin, 'quorvane'));
  const entry = join(home, '.config', 'autostart', 'io.github.quorvane.Quorvane.desktop');
  for (const [path, exec] of [[`${bin}:${process.env.PATH}`, 'quorvane --background'], [process.env.PATH, `${BIN} --background`]]) {
    const app = await launch({ home, args: ['--headless'], env: { XDG_RUNTIME_DIR: runDir, PATH: path } });
    const ui = await openUi(app);
    assert.deepEqual(await ui.call('GetAutostart'), { ok: false });
    assert.deepEqual(await ui.call('SetAutostart', true), { ok: null });
    assert.deepEqual(await ui.call('GetAutostart'), { ok: true });
    const text = readFileSync(entry, 'utf8');
    assert.ok(text.split('\n').includes(`Exec=${exec}`), text);
    assert.match(text, /^X-GNOME-Autostart-enabled=true$/m);
    if (hasProgram('desktop-file-validate')) execFileSync('desktop-file-validate', [entry]);
    assert.deepEqual(await ui.call('SetAutostart', false), { ok: null });
    assert.equal(existsSync(entry), false);
    assert.deepEqual(await ui.call('GetAutostart'), { ok: false });
    await app.stop();
  }
});

// Under a private X server: the window's copy holds the socket.
const windowSkip = () => {
  if (skip) return skip;
  if (!hasWindowModule()) return 'this binary was built without the window (no WebKitGTK)';
  for (const tool of ['Xvfb', 'xdotool']) if (!hasProgram(tool)) return `${tool} is not installed (scripts/install-deps)`;
  return false;
};

test('a second launch with a window shows the first one and ends; --background starts with none', { skip: windowSkip(), timeout: 300000 }, async () => {
  const xvfb = await startXvfb();
  try {
    const { home, run: runDir } = makeSession();
    const env = { DISPLAY: xvfb.display, GSK_RENDERER: 'cairo', XDG_RUNTIME_DIR: runDir };
    const windows = () => {
      try {
        return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Quorvane$'], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' })
          .trim().split('\n').filter(Boolean);
      } catch { return []; }
    };
    // Started at login: running and serving, with no window shown.
    const first = await launch({ home, args: ['--background'], env });
    await sleep(3000);
    assert.deepEqual(windows(), [], 'no window while started in the background');

    // Launched again from the menu: the running copy shows its window; the new one ends at once
    // without starting anything of its own.
    const second = spawn(BIN, [], { env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), ...env }, stdio: 'ignore' });
    const ended = await Promise.race([new Promise((r) => second.on('exit', (code) => r(code))), sleep(20000).then(() => 'still running')]);
    if (ended === 'still running') second.kill('SIGKILL');
    assert.equal(ended, 0);
    const [id, ...more] = await waitFor(() => (windows().length ? windows() : null), 30000, 'the first copy\'s window');
    assert.deepEqual(more, [], 'exactly one window');
    assert.equal(first.log().match(/HTTP 服务将使用端口/g).length, 1, 'the second launch bound no port');

    // And once more, with the window up: still the one.
    const third = await run([], { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), ...env });
    assert.equal(third.code, 0, third.stderr);
    await sleep(1000);
    assert.deepEqual(windows(), [id]);
    // It is the first copy's window: it goes when that copy ends.
    await first.stop();
    await waitFor(() => windows().length === 0, 10000, 'the window to go with the first copy');
  } finally {
    for (const s of started.splice(0)) {
      await s.app.stop();
      s.app.cleanup();
    }
    await xvfb.stop();
  }
});
