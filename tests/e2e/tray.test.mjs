// The tray and the background under a private X server and a private session bus: a stand-in for
// the panel's StatusNotifierWatcher takes the item and drives its menu; closing the window with
// `background` on hides it while receiving goes on; without a watcher, a notification says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { BIN, hasWindowModule, startApp, makeHome, waitFor, sleep } from './lib/app.mjs';
import { upload } from './lib/ui.mjs';
import { startXvfb, hasProgram, requestClose } from './lib/x11.mjs';
import { startSessionBus, startNotificationServer, startSniWatcher } from './lib/session_bus.mjs';

const execFile = promisify(execFileCb);
const APP_ID = 'io.github.quorvane.Quorvane';
// The menu's entries as dbusmenu ids, in order.
const MENU = { open: 1, openFolder: 2, pause: 3, quit: 5 };

function whyNot() {
  if (!BIN) return 'QV_BIN is not set';
  if (!hasWindowModule()) return 'this binary was built without the window (no WebKitGTK)';
  for (const tool of ['Xvfb', 'xdotool', 'dbus-daemon', 'curl', 'ip']) if (!hasProgram(tool)) return `${tool} is not installed (scripts/install-deps --test)`;
  if (!existsSync('/usr/bin/python3') || !existsSync('/usr/lib/python3/dist-packages/gi')) return 'python3-gi is not installed (scripts/install-deps --test)';
  return null;
}
const skip = whyNot() ?? false;

let xvfb;
before(async () => { if (!skip) xvfb = await startXvfb(); });
after(async () => { await xvfb?.stop(); });

// The ids of the visible windows titled "Quorvane".
function shownWindows() {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Quorvane$'],
      { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' }).trim().split('\n');
  } catch {
    return [];
  }
}

// A fresh home whose settings turn `background` on, and an xdg-open that notes what it was given.
function backgroundHome() {
  const home = makeHome();
  mkdirSync(join(home, '.config', 'Quorvane'), { recursive: true });
  writeFileSync(join(home, '.config', 'Quorvane', 'config.json'), '{"uploadDir": "", "background": true}');
  const bin = join(home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${join(home, 'opened.txt')}"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { home, env: { DISPLAY: xvfb.display, GSK_RENDERER: 'cairo', PATH: `${bin}:${process.env.PATH}` } };
}

async function closeAndSeeHidden(app, id) {
  await requestClose(xvfb.number, Number(id));
  await waitFor(() => shownWindows().length === 0, 30000, 'the window hidden');
  await sleep(500);
  assert.equal(app.proc.exitCode, null, 'the program lives on');
}

// What a person reads, in each language the locale may choose; log lines stay Chinese.
const LANGUAGES = [
  ['Chinese', { LANG: 'C.UTF-8' }, {
    open: '打开 Quorvane', openFolder: '打开保存目录', pause: '暂停接收', resume: '继续接收', quit: '退出',
    paused: '已暂停接收', background: 'Quorvane 仍在后台接收', show: '打开', received: '收到文件', from: '来自',
  }],
  ['English', { LANG: 'en_US.UTF-8' }, {
    open: 'Open Quorvane', openFolder: 'Open upload folder', pause: 'Pause receiving', resume: 'Resume receiving',
    quit: 'Quit', paused: 'Receiving paused', background: 'Quorvane is still receiving in the background',
    show: 'Open', received: 'File received', from: 'From',
  }],
];

const labels = (layout) => layout.items.map((i) => (i.type === 'separator' ? '-' : i.label));

for (const [language, locale, T] of LANGUAGES) {
  test(`the tray (${language}): registered with the watcher, its tooltip and menu; pause, open, the folder, a new panel, quit`, { skip, timeout: 300000 }, async () => {
    const bus = await startSessionBus();
    let watcher = await startSniWatcher(bus.address);
    const server = await startNotificationServer(bus.address);
    const { home, env } = backgroundHome();
    const app = await startApp({ home, env: { ...env, ...locale, DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      const id = await waitFor(() => shownWindows()[0], 30000, 'the window');

      // The item's own name, with the program's process id, offered to the watcher.
      const reg = await waitFor(() => watcher.registered[0], 30000, 'the registration');
      assert.match(reg.registered, new RegExp(`^org\\.kde\\.StatusNotifierItem-${app.proc.pid}-\\d+$`));
      const item = (await watcher.ask('item')).item;
      assert.equal(item.Category, 'ApplicationStatus');
      assert.equal(item.Id, APP_ID);
      assert.equal(item.Title, 'Quorvane');
      assert.equal(item.Status, 'Active');
      assert.equal(item.IconName, APP_ID);
      assert.equal(item.OverlayIconName, '');
      assert.equal(item.ItemIsMenu, false);
      // The tooltip: the address a phone opens (in this test's namespace, loopback stands in).
      const tip = await waitFor(async () => {
        const t = (await watcher.ask('item')).item.ToolTip;
        return t[3] ? t : null;
      }, 15000, 'the tooltip address');
      assert.equal(tip[0], APP_ID);
      assert.equal(tip[2], 'Quorvane');
      assert.equal(tip[3], `http://127.0.0.1:${app.port}`);
      assert.deepEqual(labels(await watcher.ask('layout')), [T.open, T.openFolder, T.pause, '-', T.quit]);

      // Pause from the menu: the program pauses (its log line), the entry says what a click does now,
      // the icon carries the badge, and the panel is told of both.
      await watcher.ask('click', MENU.pause);
      await waitFor(() => app.log().includes('已暂停接收\n'), 10000, 'the pause line');
      await waitFor(async () => labels(await watcher.ask('layout'))[2] === T.resume, 10000, `the entry ${T.resume}`);
      const paused = (await watcher.ask('item')).item;
      assert.equal(paused.Status, 'NeedsAttention');
      assert.equal(paused.OverlayIconName, 'media-playback-pause');
      assert.ok(paused.ToolTip[3].startsWith(`${T.paused}\n`), paused.ToolTip[3]);
      assert.equal((await upload(app, 'refused.txt', Buffer.from('no'), 'bg')).status, 503);
      await waitFor(() => watcher.signals.some((s) => s.signal === 'NewStatus' && s.args[0] === 'NeedsAttention'), 10000, 'NewStatus');
      assert.ok(watcher.signals.some((s) => s.signal === 'LayoutUpdated'), JSON.stringify(watcher.signals));
      assert.ok(watcher.signals.some((s) => s.signal === 'ItemsPropertiesUpdated' && JSON.stringify(s.args).includes(T.resume)));
      await watcher.ask('click', MENU.pause);
      await waitFor(() => app.log().includes('已继续接收\n'), 10000, 'the resume line');
      await waitFor(async () => labels(await watcher.ask('layout'))[2] === T.pause, 10000, `the entry ${T.pause}`);
      assert.equal((await watcher.ask('item')).item.Status, 'Active');

      // Background: closing hides the window, and the program still stores uploads.
      await closeAndSeeHidden(app, id);
      const up = await upload(app, 'hidden.txt', Buffer.from('still here'), 'bg');
      assert.equal(up.status, 200, up.body);
      assert.equal(readFileSync(join(app.uploadDir, 'bg', JSON.parse(up.body).filename), 'utf8'), 'still here');
      // "打开 Quorvane" shows it again; so does a click on the icon.
      await watcher.ask('click', MENU.open);
      await waitFor(() => shownWindows().length === 1, 30000, 'the window shown from the menu');
      await closeAndSeeHidden(app, id);
      await watcher.ask('activate');
      await waitFor(() => shownWindows().length === 1, 30000, 'the window shown by the icon');

      await watcher.ask('click', MENU.openFolder);
      const opened = join(home, 'opened.txt');
      await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8') === `${app.uploadDir}\n`, 10000, 'the folder opened');

      // The panel shows the item: hiding needed no notice.
      assert.deepEqual(server.notes, []);

      // The panel restarts: its new watcher gets the item again.
      await watcher.stop();
      watcher = await startSniWatcher(bus.address);
      await waitFor(() => watcher.registered[0], 30000, 'the registration with the new watcher');
      assert.equal(watcher.registered[0].registered, reg.registered);

      // "退出" ends the program for good, through its shutdown.
      await watcher.ask('click', MENU.quit);
      assert.deepEqual(await Promise.race([app.exited, sleep(30000).then(() => null)]), { code: 0, signal: null });
      assert.match(app.log(), /===== 应用退出 =====\n$/);
    } finally {
      await app.stop();
      app.cleanup();
      await watcher.stop();
      await server.stop();
      await bus.stop();
    }
  });
}

// Files from a "phone" (a network namespace of this test's own): files from this computer itself
// are never announced.
const PHONE = `qv-tray-phone-${process.pid}`;
const PC_IP = '192.168.79.1';
const PHONE_IP = '192.168.79.2';

for (const [language, locale, T] of LANGUAGES) {
  test(`no tray host (${language}): hiding says so in a notification whose buttons open and quit; received files are still announced`, { skip, timeout: 300000 }, async () => {
    const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    ip('netns', 'add', PHONE);
    let bus;
    let server;
    let app;
    try {
      ip('link', 'add', 'qv-tray-pc', 'type', 'veth', 'peer', 'name', 'qv-tray-ph', 'netns', PHONE);
      ip('addr', 'add', `${PC_IP}/24`, 'dev', 'qv-tray-pc');
      ip('link', 'set', 'qv-tray-pc', 'up');
      ip('-n', PHONE, 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'qv-tray-ph');
      ip('-n', PHONE, 'link', 'set', 'qv-tray-ph', 'up');
      bus = await startSessionBus();
      server = await startNotificationServer(bus.address);
      const { home, env } = backgroundHome();
      app = await startApp({ home, env: { ...env, ...locale, DBUS_SESSION_BUS_ADDRESS: bus.address } });
      const id = await waitFor(() => shownWindows()[0], 30000, 'the window');

      await closeAndSeeHidden(app, id);
      const note = await waitFor(() => server.notes[0], 30000, 'the background notice');
      assert.equal(note.summary, T.background);
      assert.equal(note.hints['desktop-entry'], APP_ID);
      const button = (label) => {
        const at = note.actions.indexOf(label);
        assert.ok(at > 0 && at % 2 === 1, JSON.stringify(note.actions));
        return note.actions[at - 1];
      };
      assert.deepEqual(note.actions.filter((_, i) => i % 2 === 1).filter(Boolean), [T.show, T.quit]);

      // The hidden window has no focus: a phone's file is announced.
      writeFileSync(join(home, 'IMG_1.jpg'), Buffer.alloc(100, 1));
      const r = await execFile('ip', ['netns', 'exec', PHONE, 'curl', '-sSf', '--max-time', '20',
        '-F', `file=@${join(home, 'IMG_1.jpg')};filename=IMG_1.jpg`, `http://${PC_IP}:${app.port}/upload`]);
      assert.match(r.stdout, /"success":true/);
      const received = await waitFor(() => server.notes[1], 30000, 'the notification of the file');
      assert.equal(received.summary, T.received);
      assert.equal(received.body, `IMG_1.jpg\n${T.from} ${PHONE_IP}`);

      // "打开" shows the window; hidden again, the notice comes again, and "退出" ends the program.
      server.invoke(note.id, button(T.show));
      await waitFor(() => shownWindows().length === 1, 30000, 'the window shown from the notice');
      await closeAndSeeHidden(app, id);
      const again = await waitFor(() => server.notes.find((n, i) => i > 1 && n.summary === T.background), 30000, 'the notice again');
      server.invoke(again.id, button(T.quit));
      assert.deepEqual(await Promise.race([app.exited, sleep(30000).then(() => null)]), { code: 0, signal: null });
      assert.match(app.log(), /===== 应用退出 =====\n$/);
    } finally {
      await app?.stop();
      app?.cleanup();
      await server?.stop();
      await bus?.stop();
      try { ip('netns', 'del', PHONE); } catch { /* already gone */ }
      try { ip('link', 'del', 'qv-tray-pc'); } catch { /* gone with the namespace */ }
    }
  });
}

test('--background: no window at start, the notice without a tray host; closing stays in the background though the setting is off', { skip, timeout: 180000 }, async () => {
  const bus = await startSessionBus();
  const server = await startNotificationServer(bus.address);
  const { home, env } = backgroundHome();
  writeFileSync(join(home, '.config', 'Quorvane', 'config.json'), '{"uploadDir": "", "background": false}');
  const app = await startApp({ home, args: ['--background'], env: { ...env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    const note = await waitFor(() => server.notes[0], 30000, 'the background notice at start');
    assert.equal(note.summary, 'Quorvane 仍在后台接收');
    assert.deepEqual(shownWindows(), []);
    server.invoke(note.id, note.actions[note.actions.indexOf('打开') - 1]);
    const id = await waitFor(() => shownWindows()[0], 30000, 'the window shown from the notice');
    await closeAndSeeHidden(app, id);
    await waitFor(() => server.notes.length === 2, 30000, 'the notice again');
    assert.deepEqual(await app.stop(), { code: 0, signal: null });
    assert.match(app.log(), /===== 应用退出 =====\n$/);
  } finally {
    await app.stop();
    app.cleanup();
    await server.stop();
    await bus.stop();
  }
});

test('background off: closing the window ends the program; on: SIGTERM still ends it through its shutdown', { skip, timeout: 180000 }, async () => {
  for (const background of [false, true]) {
    const { home, env } = backgroundHome();
    writeFileSync(join(home, '.config', 'Quorvane', 'config.json'), `{"uploadDir": "", "background": ${background}}`);
    const app = await startApp({ home, env });
    try {
      const id = await waitFor(() => shownWindows()[0], 30000, 'the window');
      if (background) app.proc.kill('SIGTERM');
      else await requestClose(xvfb.number, Number(id));
      assert.deepEqual(await Promise.race([app.exited, sleep(30000).then(() => null)]), { code: 0, signal: null }, `background ${background}`);
      assert.match(app.log(), /===== 应用退出 =====\n$/);
    } finally {
      await app.stop();
      app.cleanup();
    }
  }
});
