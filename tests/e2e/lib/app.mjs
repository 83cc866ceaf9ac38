// Starts the real binary for a test, in a fresh home folder, and stops it again.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import net from 'node:net';

export const BIN = process.env.QV_BIN;
export const SOURCE_DIR = process.env.QV_SOURCE_DIR;
export const LOG_NAME = 'Quorvane日志.log';

// The window is a module beside the program; a build without WebKitGTK has none.
export const WINDOW_MODULE = BIN ? join(dirname(BIN), 'quorvane-window.so') : '';
export const hasWindowModule = () => Boolean(WINDOW_MODULE) && existsSync(WINDOW_MODULE)
  && readFileSync(WINDOW_MODULE).includes('libwebkitgtk-6.0.so');

const running = new Set();
process.on('exit', () => { for (const p of running) { try { p.kill('SIGKILL'); } catch {} } });

export function makeHome(prefix = 'qv-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` every 25 ms until it returns a truthy value or `ms` pass.
export async function waitFor(check, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

export function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ port, host });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Options: home (a fresh one when absent), env (extra variables), cwd (working folder),
// waitHttp (default true).
export async function startApp(opts = {}) {
  const home = opts.home ?? makeHome();
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    TZ: process.env.TZ ?? 'UTC',
    LANG: 'C.UTF-8',
    // No system bus unless a test brings its own: a run never announces itself on the host's Avahi.
    DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/qv-e2e-system-bus',
    ...opts.env,
  };
  // A reused home may hold an earlier run's log: only lines after this offset belong to this run.
  const logFile = join(opts.uploadDir ?? join(home, 'Quorvane'), LOG_NAME);
  const logStart = existsSync(logFile) ? readFileSync(logFile).length : 0;
  const proc = spawn(opts.bin ?? BIN, opts.args ?? [], { env, cwd: opts.cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(proc);
  let stdout = '';
  let stderr = '';
  // Decoded as a stream: a character split between two reads stays whole.
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => { running.delete(proc); resolve({ code, signal }); }));

  const app = {
    proc, home, exited,
    uploadDir: opts.uploadDir ?? join(home, 'Quorvane'),
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    logPath() { return join(this.uploadDir, LOG_NAME); },
    log() { return existsSync(this.logPath()) ? readFileSync(this.logPath(), 'utf8') : ''; },
    port: 0,
    get base() { return `http://127.0.0.1:${this.port}`; },
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      const r = await exited;
      return r;
    },
    cleanup() { rmSync(home, { recursive: true, force: true }); },
  };

  if (opts.waitHttp === false) return app;
  const port = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`quorvane exited early (${proc.exitCode}): ${stderr}`);
    const fresh = existsSync(logFile) ? readFileSync(logFile).subarray(logStart).toString('utf8') : '';
    const m = /HTTP 服务将使用端口: (\d+)/.exec(fresh + stderr);
    return m ? Number(m[1]) : 0;
  }, 10000, 'the port line');
  app.port = port;
  // The port is held from the search on, but served only once the start is done: the worker's line.
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`quorvane exited early (${proc.exitCode}): ${stderr}`);
    const fresh = existsSync(logFile) ? readFileSync(logFile).subarray(logStart).toString('utf8') : '';
    return fresh.includes(`HTTP server listening on :${port}\n`);
  }, 10000, 'the listening line');
  await waitFor(() => canConnect(port), 10000, `port ${port}`);
  return app;
}

// Debian's Chromium through playwright-core (no browser download).
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}
