// The real window under a private X server: the page loads in WebKitGTK, reaches the program
// through the bridge and its own origin, gets events, draws HEIC and video cards from their
// thumbnails, and closing the window ends the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { setPriority } from 'node:os';
import { join } from 'node:path';
import { BIN, LOG_NAME, hasWindowModule, startApp, makeHome, waitFor, sleep } from './lib/app.mjs';
import { artifactsDir, makePng } from './lib/page.mjs';
import { upload } from './lib/ui.mjs';
import { startXvfb, hasProgram, requestClose, capture, toPng } from './lib/x11.mjs';
import { startSessionBus, startNotificationServer } from './lib/session_bus.mjs';
import { promisify } from 'node:util';

const execFile = promisify(execFileCb);

const SCREEN = { width: 1600, height: 1000 };
const WINDOW = { width: 1280, height: 800 };

function whyNot() {
  if (!BIN) return 'QV_BIN is not set';
  if (!hasWindowModule()) return 'this binary was built without the window (no WebKitGTK)';
  for (const tool of ['Xvfb', 'xdotool', 'xwd']) if (!hasProgram(tool)) return `${tool} is not installed (scripts/install-deps)`;
  return null;
}
const skip = whyNot();

let xvfb;
let app;
before(async () => {
  if (skip) return;
  // The screen is sampled while a toast shows; a busy machine must not starve the sampling.
  try { setPriority(-10); } catch { /* not permitted: sample at normal priority */ }
  xvfb = await startXvfb(SCREEN);
});
after(async () => {
  await app?.stop();
  app?.cleanup();
  await xvfb?.stop();
});

function x(...args) {
  return execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' });
}

// How many pixels of the window's band [y0, y1) between x0 and x1 are dark (the toast's background).
function darkPixels({ pixel }, { x0, x1, y0, y1 }) {
  let n = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const [r, g, b] = pixel(x, y);
      if (r + g + b < 240) n++;
    }
  }
  return n;
}

// A file the page has read through the window's origin has a newer access time than its
// modification time (set apart on purpose before).
function readSinceWritten(path) {
  const st = statSync(path, { bigint: true });
  return st.atimeNs > st.mtimeNs;
}

// The window in each language the locale may choose: where the header button "更改保存路径" sits
// on the page in the 1280 × 800 window (its texts' widths move it), the folder dialog's title, and
// the suffix of the screenshots. Log lines stay Chinese.
const LANGUAGES = [
  ['Chinese', { LANG: 'C.UTF-8' }, { changeFolder: [910, 32], dialog: '选择文件保存目录', shots: '' }],
  ['English', { LANG: 'en_US.UTF-8' }, { changeFolder: [910, 32], dialog: 'Choose the upload folder', shots: '-en' }],
];
// A point inside the first thumbnail of the file grid.
const FIRST_THUMBNAIL = [420, 250];
// ... and inside the second, to its right, clear of its tag and of a video's play button.
const SECOND_THUMBNAIL = [700, 250];

// The ids of the visible windows named `name` (a regular expression).
function findWindows(name) {
  try {
    return x('xdotool', 'search', '--onlyvisible', '--name', name).trim().split('\n');
  } catch {
    return [];
  }
}

for (const [language, locale, T] of LANGUAGES) {
  test(`the window (${language}) shows the page, which talks to the program; closing it ends the program`, { skip: skip ?? false, timeout: 300000 }, async () => {
    const home = makeHome();
    const seeded = join(home, 'Quorvane', '默认', '1700000000000000000.png');
    mkdirSync(join(home, 'Quorvane', '默认'), { recursive: true });
    writeFileSync(seeded, makePng(320, 240));
    utimesSync(seeded, new Date('2001-01-01T00:00:00Z'), new Date(Date.now() - 3600e3));

    // A software-only X server paints slowly; the cairo renderer and a head start in CPU time keep
    // the page's short-lived toast on the screen long enough to be seen on a busy machine.
    app = await startApp({ home, bin: 'nice', args: ['-n', '-10', BIN], env: { ...locale, DISPLAY: xvfb.display, GSK_RENDERER: 'cairo' } });

    // The window: its title and size.
    const id = await waitFor(() => findWindows('^Quorvane$')[0], 30000, 'the window');
    assert.match(x('xdotool', 'getwindowgeometry', id), new RegExp(`Geometry: ${WINDOW.width}x${WINDOW.height}`));

    // The page ran: it listed the files through the bridge (GetFiles) and loaded the thumbnail
    // through the window's own origin (/files/ of the fallback handler).
    await waitFor(() => readSinceWritten(seeded), 120000, 'the page to load the seeded file');
    // ... and the screen has caught up with it: the first card shows the picture's blue.
    await waitFor(() => { const [r, , b] = capture(xvfb.display, id).pixel(...FIRST_THUMBNAIL); return b > 150 && r < 120; },
      60000, 'the seeded picture on the screen');

    // An upload sends fileUploaded: the page shows its toast at the bottom centre and loads the new
    // file. The page's periodic refresh shows no toast, so the toast is the event's doing.
    const toast = { x0: WINDOW.width / 2 - 40, x1: WINDOW.width / 2 + 40, y0: WINDOW.height - 24 - 30, y1: WINDOW.height - 24 - 8 };
    // Dark where the toast's background is; its white text leaves the rest light.
    const toastShown = (frame) => darkPixels(frame, toast) > 0.5 * (toast.x1 - toast.x0) * (toast.y1 - toast.y0);
    assert.equal(toastShown(capture(xvfb.display, id)), false, 'no toast before the upload');
    const up = await upload(app, '新照片.png', makePng(320, 240, { from: [236, 72, 153], to: [250, 204, 21] }), 'trip');
    assert.equal(up.status, 200, up.body);
    let frames = 0;
    let frame;
    for (const end = Date.now() + 15000; Date.now() < end; frames++) {
      frame = capture(xvfb.display, id);
      if (toastShown(frame)) break;
    }
    if (!toastShown(frame)) writeFileSync(join(artifactsDir(), 'window-no-toast.png'), toPng(frame));
    assert.ok(toastShown(frame), `the toast of the fileUploaded event (${frames} frames looked at)`);
    await waitFor(() => readSinceWritten(join(app.uploadDir, 'trip', JSON.parse(up.body).filename)), 30000, 'the page to show the uploaded file');
    await sleep(3000); // let the toast fade
    writeFileSync(join(artifactsDir(), `window${T.shots}.png`), toPng(capture(xvfb.display, id)));

    // The folder dialog: "更改保存路径" opens it over the window; a typed folder is taken. Each
    // dialog is a new window (an earlier one may linger a moment before it is destroyed).
    const seenDialogs = new Set();
    // Keys as the keyboard gives them (XTEST), to the dialog holding the focus.
    const keys = (dialog, ...action) => x('xdotool', 'windowfocus', '--sync', dialog, ...action);
    const dialogName = `^${T.dialog}$`;
    const newDialog = () => findWindows(dialogName).find((d) => !seenDialogs.has(d));
    const chooseFolder = async () => {
      // The pointer moves onto the button afresh (it may rest there since the last click); a click
      // that a busy page lost is given once more.
      const [bx, by] = T.changeFolder.map(String);
      let dialog;
      for (let attempt = 0; attempt < 2 && !dialog; attempt++) {
        x('xdotool', 'mousemove', '--window', id, '640', '400', 'mousemove', '--window', id, bx, by, 'click', '1');
        dialog = await waitFor(newDialog, 20000, 'the folder dialog').catch(() => undefined);
      }
      assert.ok(dialog, 'the folder dialog opens');
      seenDialogs.add(dialog);
      await sleep(1000); // until it takes keys
      return dialog;
    };
    const picked = join(home, 'picked');
    const pickedLog = join(picked, LOG_NAME);
    mkdirSync(picked);
    let dialog = await chooseFolder();
    writeFileSync(join(artifactsDir(), `window-folder-dialog${T.shots}.png`), toPng(capture(xvfb.display, dialog)));
    keys(dialog, 'type', '--delay', '20', picked);
    keys(dialog, 'key', 'Return');
    await waitFor(() => existsSync(pickedLog) && readFileSync(pickedLog, 'utf8').includes(`保存目录已切换: ${picked}\n`), 30000, 'the switch');
    assert.deepEqual(JSON.parse(readFileSync(join(home, '.config', 'Quorvane', 'config.json'), 'utf8')), { uploadDir: picked });

    // Cancelling changes nothing: the next switch is the only one after the first.
    dialog = await chooseFolder();
    keys(dialog, 'key', 'Escape');
    await waitFor(() => !findWindows(dialogName).includes(dialog), 30000, 'the dialog to close');
    const second = join(home, 'second');
    mkdirSync(second);
    dialog = await chooseFolder();
    keys(dialog, 'type', '--delay', '20', second);
    keys(dialog, 'key', 'Return');
    const secondLog = join(second, LOG_NAME);
    await waitFor(() => existsSync(secondLog) && readFileSync(secondLog, 'utf8').includes('保存目录已切换'), 30000, 'the second switch');
    assert.equal(readFileSync(pickedLog, 'utf8').match(/保存目录已切换/g).length, 1);

    // The close button: the window manager's WM_DELETE_WINDOW.
    await requestClose(xvfb.number, Number(id));
    const exited = await Promise.race([app.exited, sleep(30000).then(() => null)]);
    assert.deepEqual(exited, { code: 0, signal: null });
    assert.match(readFileSync(secondLog, 'utf8'), /===== 应用退出 =====\n$/);
    // With a window the session address is never printed.
    assert.equal(/session=/.test(app.stdout + app.stderr), false);
  });
}

// WebKit cannot decode HEIC: the grid's card draws the file from its thumbnail (its srcset, through
// the window's own origin). A video card shows its poster, the frame from about a second in: the
// video starts black and turns green, so green on the card is the poster, not the first frame.
const heicSkip = () => skip ?? (['heif-enc', 'gst-launch-1.0'].some((p) => !hasProgram(p)) ? 'heif-enc and gst-launch-1.0 are needed (scripts/install-deps --test)' : null);

test('the window draws a HEIC card from its thumbnail and a video card from its poster', { skip: heicSkip() ?? false, timeout: 300000 }, async () => {
  const home = makeHome();
  const tag = join(home, 'Quorvane', '默认');
  mkdirSync(tag, { recursive: true });
  const red = join(home, 'red.png');
  writeFileSync(red, makePng(320, 240, { from: [220, 38, 38], to: [220, 38, 38] }));
  const heic = join(tag, '1700000000000000002.heic');
  execFileSync('heif-enc', ['-q', '80', '-o', heic, red], { stdio: ['ignore', 'ignore', 'pipe'] });
  const video = join(tag, '1700000000000000001.mp4');
  const caps = 'video/x-raw,width=320,height=240,framerate=30/1';
  execFileSync('gst-launch-1.0', ['-q', 'concat', 'name=c', '!', 'videoconvert', '!', 'avenc_mpeg4', '!', 'mp4mux', '!',
    'filesink', `location=${video}`,
    'videotestsrc', 'pattern=black', 'num-buffers=15', '!', caps, '!', 'c.',
    'videotestsrc', 'pattern=green', 'num-buffers=60', '!', caps, '!', 'c.'], { stdio: ['ignore', 'ignore', 'pipe'] });
  // The HEIC is the newer: the first card.
  utimesSync(heic, new Date(), new Date(Date.now() - 60e3));
  utimesSync(video, new Date(), new Date(Date.now() - 120e3));

  const win = await startApp({ home, env: { DISPLAY: xvfb.display, GSK_RENDERER: 'cairo' } });
  try {
    const id = await waitFor(() => findWindows('^Quorvane$')[0], 30000, 'the window');
    const shows = (point, colour) => { const px = capture(xvfb.display, id).pixel(...point); return colour(px) ? px : null; };
    const isRed = ([r, g, b]) => r > 150 && r - g > 60 && r - b > 60;
    const isGreen = ([r, g, b]) => g > 150 && g - r > 60 && g - b > 60;
    const drawn = await Promise.all([
      waitFor(() => shows(FIRST_THUMBNAIL, isRed), 90000, 'the HEIC card drawn from its thumbnail').catch((e) => e),
      waitFor(() => shows(SECOND_THUMBNAIL, isGreen), 90000, 'the video card showing its poster').catch((e) => e),
    ]);
    writeFileSync(join(artifactsDir(), 'window-heic-video.png'), toPng(capture(xvfb.display, id)));
    for (const d of drawn) if (d instanceof Error) throw d;
    await requestClose(xvfb.number, Number(id));
    assert.deepEqual(await Promise.race([win.exited, sleep(30000).then(() => null)]), { code: 0, signal: null });
  } finally {
    await win.stop();
    win.cleanup();
  }
});

// Notifications go over a private session bus to a stand-in for the desktop's notification server.
// The files come from a "phone": a network namespace of this test's own, joined by a veth pair.
const APP_ID = 'io.github.quorvane.Quorvane';
const PHONE = `qv-notify-phone-${process.pid}`;
const PC_IP = '192.168.78.1';
const PHONE_IP = '192.168.78.2';

function notifySkip() {
  if (skip) return skip;
  if (!hasProgram('dbus-daemon')) return 'dbus-daemon is not installed (scripts/install-deps --test)';
  if (!existsSync('/usr/bin/python3') || !existsSync('/usr/lib/python3/dist-packages/gi')) return 'python3-gi is not installed (scripts/install-deps --test)';
  if (!hasProgram('curl') || !hasProgram('ip')) return 'curl and ip are needed';
  return null;
}

test('files arriving while the window is not focused: one notification per burst, none for files from this computer', { skip: notifySkip() ?? false, timeout: 300000 }, async () => {
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  ip('netns', 'add', PHONE);
  const home = makeHome();
  let bus;
  let server;
  let notified;
  try {
    ip('link', 'add', 'qv-veth-pc', 'type', 'veth', 'peer', 'name', 'qv-veth-ph', 'netns', PHONE);
    ip('addr', 'add', `${PC_IP}/24`, 'dev', 'qv-veth-pc');
    ip('link', 'set', 'qv-veth-pc', 'up');
    ip('-n', PHONE, 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'qv-veth-ph');
    ip('-n', PHONE, 'link', 'set', 'qv-veth-ph', 'up');

    bus = await startSessionBus();
    server = await startNotificationServer(bus.address);
    const bin = join(home, 'bin');
    const opened = join(home, 'opened.txt');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened}"\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    notified = await startApp({
      home,
      env: { DISPLAY: xvfb.display, GSK_RENDERER: 'cairo', DBUS_SESSION_BUS_ADDRESS: bus.address, PATH: `${bin}:${process.env.PATH}` },
    });
    const id = await waitFor(() => findWindows('^Quorvane$')[0], 30000, 'the window');
    // The X11 class is the app id, which the desktop entry's StartupWMClass names.
    assert.deepEqual(x('xdotool', 'search', '--onlyvisible', '--classname', `^${APP_ID.replace(/\./g, '\\.')}$`).trim().split('\n'), [id]);
    // There is no window manager: the window takes the focus itself when shown. The focus goes to
    // the root window and the pointer off the window (X gives the focus of the root to the window
    // under the pointer), as when the user works in another program.
    const root = x('xdotool', 'search', '--maxdepth', '0', '--name', '').trim();
    // `--sync` waits for the X server; GTK learns of the change from its own event queue, which a
    // busy machine may reach a moment later: give it that moment before the next file arrives.
    const settle = () => sleep(1000);
    const unfocus = async () => {
      x('xdotool', 'mousemove', String(SCREEN.width - 5), String(SCREEN.height - 5), 'windowfocus', '--sync', root);
      await settle();
    };
    await unfocus();

    const dir = join(home, 'send');
    mkdirSync(dir);
    // Uploads the named files one after the other with one curl (so they follow each other closely
    // even on a busy machine), from the phone or from an address of this computer.
    const send = async (names, { from = 'phone' } = {}) => {
      const host = from === 'phone' ? PC_IP : from;
      const curl = ['curl', '-sSf', '--max-time', '20'];
      for (const [i, name] of [names].flat().entries()) {
        writeFileSync(join(dir, name), Buffer.alloc(100, 1));
        if (i > 0) curl.push('--next');
        curl.push('-F', `file=@${join(dir, name)};filename=${name}`, `http://${host}:${notified.port}/upload`);
      }
      const r = from === 'phone' ? await execFile('ip', ['netns', 'exec', PHONE, ...curl]) : await execFile(curl[0], curl.slice(1));
      assert.equal(r.stdout.match(/"success":true/g)?.length, [names].flat().length, r.stdout);
    };
    const nextNote = (n) => waitFor(() => server.notes[n], 30000, `notification ${n + 1}`);

    // One file: one notification, through GApplication (the app id as desktop-entry), with the
    // button that opens the upload folder.
    await send('IMG_0412.jpg');
    const one = await nextNote(0);
    assert.equal(one.summary, '收到文件');
    assert.equal(one.body, `IMG_0412.jpg\n来自 ${PHONE_IP}`);
    assert.equal(one.hints['desktop-entry'], APP_ID);
    const button = one.actions.indexOf('打开文件夹');
    assert.ok(button > 0, JSON.stringify(one.actions));
    server.invoke(one.id, one.actions[button - 1]);
    await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8') === `${notified.uploadDir}\n`, 10000, 'the folder opened');

    // Three files in a burst: one notification for the three.
    await send(['a.jpg', 'b.mp4', 'c.pdf']);
    const three = await nextNote(1);
    assert.equal(three.summary, '收到 3 个文件');
    assert.equal(three.body, `a.jpg\nb.mp4\nc.pdf\n来自 ${PHONE_IP}`);

    // Files sent from this computer (loopback, and its own LAN address) make none: the phone's
    // file right after them is the next burst, alone.
    await send('own-loopback.txt', { from: '127.0.0.1' });
    await send('own-lan.txt', { from: PC_IP });
    await send('after.jpg');
    const after = await nextNote(2);
    assert.equal(after.summary, '收到文件');
    assert.equal(after.body, `after.jpg\n来自 ${PHONE_IP}`);

    // While the window has the focus, the page's toast tells of a file: no notification. The next
    // file after the focus went elsewhere is announced alone.
    x('xdotool', 'windowfocus', '--sync', id);
    await settle();
    await send('seen.jpg');
    await unfocus();
    await send('later.jpg');
    const later = await nextNote(3);
    assert.equal(later.summary, '收到文件');
    assert.equal(later.body, `later.jpg\n来自 ${PHONE_IP}`);
    assert.equal(server.notes.length, 4);
    writeFileSync(join(artifactsDir(), 'notifications.json'), JSON.stringify(server.notes, null, 2));
    writeFileSync(join(artifactsDir(), 'window-notified.png'), toPng(capture(xvfb.display, 'root')));
  } finally {
    await notified?.stop();
    notified?.cleanup();
    await server?.stop();
    await bus?.stop();
    try { ip('netns', 'del', PHONE); } catch { /* already gone */ }
    try { ip('link', 'del', 'qv-veth-pc'); } catch { /* gone with the namespace */ }
  }
});
