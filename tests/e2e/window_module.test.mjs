// The window lives in a module beside the program (quorvane-window.so): a run without a window maps
// no GTK, WebKit or GStreamer library at all, and a module that is missing or broken leaves the
// program headless with one line saying why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, hasWindowModule, makeHome, startApp, waitFor } from './lib/app.mjs';
import { hasProgram, startXvfb } from './lib/x11.mjs';

// The libraries only the window brings in.
const GUI_LIBRARY = /\/lib(gtk-4|gdk|webkitgtk|javascriptcoregtk|gst|soup-3)[^/]*\.so/;

function guiLibraries(pid) {
  const paths = readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').map((l) => l.split(/\s+/)[5] ?? '');
  return [...new Set(paths.filter((p) => GUI_LIBRARY.test(p)))];
}

// A stand-in for the desktop's opener: headless mode with a display opens the page in the browser.
function fakeOpener(home) {
  const bin = join(home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { PATH: `${bin}:${process.env.PATH}` };
}

// The program alone in a folder of its own, with `module` (file contents) beside it when given.
function programCopy(home, module) {
  const dir = join(home, 'prog');
  mkdirSync(dir);
  const bin = join(dir, 'quorvane');
  copyFileSync(BIN, bin);
  chmodSync(bin, 0o755);
  if (module !== undefined) writeFileSync(join(dir, 'quorvane-window.so'), module);
  return bin;
}

const skip = !BIN ? 'QV_BIN is not set' : null;
const windowSkip = skip ?? (!hasWindowModule() ? 'this build has no window module (no WebKitGTK)'
  : !hasProgram('Xvfb') ? 'Xvfb is not installed (scripts/install-deps --test)' : null);

let xvfb;
before(async () => {
  if (!windowSkip) xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

const stderrLines = (app) => app.stderr.split('\n').filter(Boolean);
const NO_WINDOW = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d no window, running headless: module quorvane-window\.so: /;

test('headless runs map no GUI library; a missing or broken module is one line and headless mode', async (t) => {
  const cases = [
    { name: 'no display', display: false, expect: 'headless' },
    { name: '--headless with a display', display: true, args: ['--headless'], expect: 'headless' },
    { name: 'a display, no module beside the program', display: true, module: null, expect: 'refused',
      why: /: not found$/ },
    { name: 'a display, a module that is no shared object', display: true, module: 'not a module\n', expect: 'refused',
      why: /\/prog\/quorvane-window\.so: .*(invalid ELF header|file too short)$/ },
    { name: 'a display and the module: the window maps them', display: true, expect: 'window' },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: (c.display ? windowSkip : skip) ?? false }, async () => {
      const home = makeHome('qv-winmod-');
      const bin = c.module === undefined ? BIN : programCopy(home, c.module ?? undefined);
      const env = { ...fakeOpener(home), ...(c.display ? { DISPLAY: xvfb.display, GSK_RENDERER: 'cairo' } : {}) };
      const app = await startApp({ home, bin, args: c.args, env });
      try {
        const mapped = guiLibraries(app.proc.pid);
        if (c.expect === 'window') {
          assert.ok(mapped.some((p) => /libwebkitgtk-6\.0/.test(p)), `WebKitGTK mapped: ${mapped}`);
          assert.deepEqual(stderrLines(app).filter((l) => NO_WINDOW.test(l)), []);
          return;
        }
        assert.deepEqual(mapped, []);
        // Headless mode: the start lines on standard output (printed once start-up is done, which
        // may be after the port answers), the page served all the same.
        const pageUrl = /http:\/\/127\.0\.0\.1:\d+\//;
        await waitFor(() => pageUrl.test(app.stdout), 10000, 'the start lines');
        const health = await fetch(`${app.base}/health`);
        assert.equal(health.status, 200);
        const refusals = stderrLines(app).filter((l) => l.includes('no window'));
        if (c.expect === 'headless') {
          assert.deepEqual(refusals, []);
        } else {
          assert.equal(refusals.length, 1, app.stderr);
          assert.match(refusals[0], NO_WINDOW);
          assert.match(refusals[0], c.why);
        }
      } finally {
        await app.stop();
        app.cleanup();
      }
    });
  }
});
