// Headless mode as a person sees it: on a terminal the phone addresses come with QR codes that
// scan back to them; on a pipe the same start lines are plain; every received file adds a line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile as execFileCb, execFileSync } from 'node:child_process';
import { writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { BIN, SOURCE_DIR, startApp, waitFor } from './lib/app.mjs';
import { artifactsDir } from './lib/page.mjs';
import { encodePng } from './lib/png.mjs';
import { sessionAddress, upload } from './lib/ui.mjs';
import { hasProgram } from './lib/x11.mjs';

const execFile = promisify(execFileCb);
const PTY_RUN = join(SOURCE_DIR ?? '.', 'tests', 'e2e', 'lib', 'pty_run.py');
const PYTHON = '/usr/bin/python3';

// Two LAN addresses on a veth pair inside this file's own network namespace (nothing is sent on
// it): the one listed second is the advertised one (192.168.), so it must be printed first, each
// with its interface beside it.
const LINKS = ['qv-lan0', 'qv-lan1'];
const OTHER_IP = '172.20.1.5';
const ADVERTISED_IP = '192.168.77.5';

function whyNot() {
  if (!BIN) return 'QV_BIN is not set';
  if (process.env.QV_NO_NETNS === '1') return 'needs the private network namespace (it adds addresses)';
  for (const tool of ['zbarimg', 'ip']) if (!hasProgram(tool)) return `${tool} is not installed (scripts/install-deps --test)`;
  return null;
}
const skip = whyNot();

before(() => {
  if (skip) return;
  execFileSync('ip', ['link', 'add', LINKS[0], 'type', 'veth', 'peer', 'name', LINKS[1]]);
  execFileSync('ip', ['addr', 'add', `${OTHER_IP}/24`, 'dev', LINKS[0]]);
  execFileSync('ip', ['addr', 'add', `${ADVERTISED_IP}/24`, 'dev', LINKS[1]]);
  // Only the addresses of up links are offered to phones.
  for (const link of LINKS) execFileSync('ip', ['link', 'set', link, 'up']);
});
after(() => {
  if (!skip) execFileSync('ip', ['link', 'del', LINKS[0]]);
});

const COLOURS = '\x1b[38;5;16;48;5;231m';
const RESET = '\x1b[0m';
const CELLS = { ' ': [0, 0], '▀': [1, 0], '▄': [0, 1], '█': [1, 1] };

// The QR code lines as a terminal shows them: each cell is two modules, upper and lower; every
// line is black on white in explicit colours.
function modulesOf(lines) {
  const rows = [];
  for (const line of lines) {
    assert.ok(line.startsWith(COLOURS) && line.endsWith(RESET), JSON.stringify(line));
    const cells = [...line.slice(COLOURS.length, -RESET.length)];
    assert.ok(cells.every((c) => c in CELLS), `only half blocks and spaces: ${JSON.stringify(line)}`);
    rows.push(cells.map((c) => CELLS[c][0]), cells.map((c) => CELLS[c][1]));
  }
  return rows;
}

// The modules drawn as a picture (8 pixels a module, black on white) and read with zbarimg.
async function scan(rows, name) {
  const scale = 8;
  const png = encodePng({
    width: rows[0].length * scale,
    height: rows.length * scale,
    pixel: (x, y) => (rows[Math.floor(y / scale)][Math.floor(x / scale)] ? [0, 0, 0] : [255, 255, 255]),
  });
  const path = join(artifactsDir(), name);
  writeFileSync(path, png);
  const { stdout } = await execFile('zbarimg', ['--raw', '--nodbus', '-q', path]);
  return stdout;
}

const FILE_LINE = (name, size) => new RegExp(`^\\d{2}:\\d{2}:\\d{2}  ${name}  ${size}  from 127\\.0\\.0\\.1$`);

test('on a terminal: each phone address with a QR code that scans to it, then the folder and the page address', { skip: skip ?? false }, async () => {
  const app = await startApp({ bin: PYTHON, args: [PTY_RUN, BIN, '--headless'] });
  try {
    const { url: session } = await sessionAddress(app);
    const lines = app.stdout.split('\n');
    const urls = [`http://${ADVERTISED_IP}:${app.port}`, `http://${OTHER_IP}:${app.port}`];
    const links = [LINKS[1], LINKS[0]];
    let at = 0;
    for (const [i, url] of urls.entries()) {
      assert.equal(lines[at++], `手机地址: ${url} (${links[i]})`);
      const block = [];
      while (lines[at].startsWith('\x1b')) block.push(lines[at++]);
      const rows = modulesOf(block);
      // The quiet zone: four light modules on every side (the last half row is light too).
      assert.ok(rows.slice(0, 4).every((r) => r.every((m) => !m)) && rows.every((r) => !r.slice(0, 4).some(Boolean)));
      assert.equal(await scan(rows, `headless-qr-${i + 1}.png`), `${url}\n`);
    }
    assert.deepEqual(lines.slice(at, at + 3), [`保存目录: ${app.uploadDir}`, '桌面页面 (仅限本机，勿外传):', session]);
    assert.equal(lines.length, at + 4, 'nothing else yet');

    const up = await upload(app, 'IMG_0412.jpg', Buffer.alloc(3355443, 1));
    assert.equal(up.status, 200, up.body);
    const fileLine = await waitFor(() => app.stdout.split('\n')[at + 3], 10000, 'the file line');
    assert.match(fileLine, FILE_LINE('IMG_0412\\.jpg', '3\\.2 MB'));
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('on a pipe: plain start lines, then one line per received file', { skip: skip ?? false }, async () => {
  const app = await startApp({ args: ['--headless'] });
  try {
    const { url: session } = await sessionAddress(app);
    assert.equal(app.stdout, [
      `手机地址: http://${ADVERTISED_IP}:${app.port} (${LINKS[1]})`,
      `手机地址: http://${OTHER_IP}:${app.port} (${LINKS[0]})`,
      `保存目录: ${app.uploadDir}`,
      '桌面页面 (仅限本机，勿外传):',
      session,
      '',
    ].join('\n'));

    for (const [name, size] of [['a.txt', 5], ['报告 2024.pdf', 2048]]) {
      const up = await upload(app, name, Buffer.alloc(size, 7), 'docs');
      assert.equal(up.status, 200, up.body);
    }
    // A resumable upload (what the send page uses) is told with its sender too.
    const tus = await fetch(`http://127.0.0.1:${app.port}/tus/`, {
      method: 'POST',
      headers: {
        'Tus-Resumable': '1.0.0',
        'Upload-Length': '3',
        'Upload-Metadata': `filename ${Buffer.from('c.bin').toString('base64')}`,
        'Content-Type': 'application/offset+octet-stream',
      },
      body: Buffer.from('abc'),
    });
    assert.equal(tus.status, 201);
    const files = await waitFor(() => { const l = app.stdout.split('\n').slice(5, -1); return l.length === 3 && l; }, 10000, 'three file lines');
    assert.match(files[0], FILE_LINE('a\\.txt', '5 B'));
    assert.match(files[1], FILE_LINE('报告 2024\\.pdf', '2\\.0 KB'));
    assert.match(files[2], FILE_LINE('c\\.bin', '3 B'));
    assert.equal(/[\x1b▀▄█]/.test(app.stdout), false, 'no colours, no QR art');
  } finally {
    await app.stop();
    app.cleanup();
  }
});
