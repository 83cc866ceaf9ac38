#!/usr/bin/env node
// Power cuts against the real binary: clients upload (multipart, tus, LocalSend), delete and switch
// keepNames while the upload folder and the settings live on an ext4 or XFS image; at a moment
// drawn from a seed the file system is shut down without flushing its log and the program killed,
// then the image is mounted again, the program started again, and every answered change checked.
//
//   tests/crash/crash.mjs [--points N] [--fs ext4,xfs] [--seed S] [--point-seed S] [--no-folder-sync]
//
// --points: crash points per file system (100); --point-seed: one point with that seed per file
// system (a point's line prints it); --no-folder-sync: the program with fsync of folders made a
// no-op (no_folder_sync.c), which must show losses. Needs root, a free loop device, mkfs.ext4,
// mkfs.xfs and xfs_io; without them it prints one line and exits with QV_CRASH_SKIP_CODE (0).
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startApp, sleep, waitFor } from '../e2e/lib/app.mjs';
import { openUi } from '../e2e/lib/ui.mjs';
import { lsRequest } from '../e2e/lib/localsend.mjs';
import { CutFs, run } from './lib/fs.mjs';
import { Ledger, prng, startClients } from './lib/workload.mjs';
import { verify } from './lib/verify.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const PORT = 5000;  // a namespace of our own: fixed ports are free
const { values: opt } = parseArgs({ options: {
  points: { type: 'string', default: '100' },
  fs: { type: 'string', default: 'ext4,xfs' },
  seed: { type: 'string' },
  'point-seed': { type: 'string' },
  'no-folder-sync': { type: 'boolean', default: false },
} });
const FS_TYPES = opt.fs.split(',').filter(Boolean);
const POINTS = opt['point-seed'] ? 1 : Number(opt.points);
const SKIP_CODE = Number(process.env.QV_CRASH_SKIP_CODE ?? 0);
process.env.PATH = [process.env.PATH, '/usr/sbin', '/sbin'].join(delimiter);

function skip(why) {
  console.log(`crash: skipped: ${why}`);
  process.exit(SKIP_CODE);
}

const onPath = (cmd) => process.env.PATH.split(delimiter).some((d) => d && existsSync(join(d, cmd)));

// Outside the namespaces: what the run needs, then the same script again inside a network namespace
// (only loopback) and a mount namespace (its mounts vanish with it, whatever happens).
if (process.env.QV_CRASH_INSIDE !== '1') {
  if (!FS_TYPES.length || FS_TYPES.some((t) => t !== 'ext4' && t !== 'xfs')) { console.error('crash: --fs takes ext4 and/or xfs'); process.exit(2); }
  if (!(POINTS >= 1)) { console.error('crash: --points takes a number from 1'); process.exit(2); }
  if (!process.env.QV_BIN || !existsSync(process.env.QV_BIN)) { console.error(`crash: no program at QV_BIN=${process.env.QV_BIN ?? ''}`); process.exit(1); }
  if (process.getuid() !== 0) skip('needs root (loop devices, mounts, namespaces)');
  const tools = ['losetup', 'mount', 'umount', 'xfs_io', 'unshare', 'ip', 'truncate', 'sync', ...FS_TYPES.map((t) => `mkfs.${t}`)];
  const missing = tools.filter((t) => !onPath(t));
  if (missing.length) skip(`missing ${missing.join(', ')} (scripts/install-deps --test installs them)`);
  if (!run('losetup', ['-f'], { allowFail: true }).ok) skip('no free loop device');
  if (!run('unshare', ['--net', '--mount', '--fork', 'true'], { allowFail: true }).ok) skip('cannot make network and mount namespaces');
  // unshare ignores SIGTERM while it waits: it is killed, and its --kill-child passes SIGTERM on
  // to the inner run, which then unmounts and detaches what it made.
  const inner = spawn('unshare', ['--net', '--mount', '--propagation', 'private', '--fork', '--kill-child=SIGTERM', '--',
    process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)],
  { stdio: 'inherit', env: { ...process.env, QV_CRASH_INSIDE: '1' } });
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => inner.kill('SIGKILL'));
  const [code, signal] = await new Promise((resolve) => inner.on('exit', (c, s) => resolve([c, s])));
  process.exit(signal ? 1 : code);
}

run('ip', ['link', 'set', 'lo', 'up']);
const work = mkdtempSync(join(tmpdir(), 'qv-crash-'));
const cutFs = [];
let cleaned = false;
function cleanup() {
  if (cleaned) return;
  cleaned = true;
  for (const f of cutFs) f.destroy();
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { cleanup(); process.exit(130); });
}

// A copy of the program and its modules: a rebuild during the run changes nothing under it.
const binDir = join(work, 'bin');
mkdirSync(binDir);
const srcDir = dirname(process.env.QV_BIN);
for (const name of readdirSync(srcDir).filter((n) => n.endsWith('.so'))) copyFileSync(join(srcDir, name), join(binDir, name));
const BIN = join(binDir, 'quorvane');
copyFileSync(process.env.QV_BIN, BIN);
chmodSync(BIN, 0o755);
const home = join(work, 'home');
mkdirSync(home);

let preload = '';
if (opt['no-folder-sync']) {
  preload = join(work, 'no_folder_sync.so');
  run('cc', ['-shared', '-fPIC', '-O2', '-o', preload, join(HERE, 'no_folder_sync.c'), '-ldl']);
}

const runSeed = opt.seed !== undefined ? Number(opt.seed) >>> 0 : (Math.random() * 2 ** 32) >>> 0;
const pointSeed = (fsIndex, i) => (opt['point-seed'] !== undefined ? Number(opt['point-seed']) >>> 0
  : (Math.imul(runSeed ^ Math.imul(fsIndex + 1, 0x85ebca77), 0x9e3779b1) + Math.imul(i + 1, 0xc2b2ae3d)) >>> 0);

const totals = { points: 0, checked: 0, lost: 0, partial: 0, other: 0, harness: 0, answered: 0 };

async function startOn(fs, args) {
  const up = join(fs.mount, 'up');
  mkdirSync(up, { recursive: true });
  const env = { XDG_CONFIG_HOME: join(fs.mount, 'config') };
  if (preload) env.LD_PRELOAD = preload;
  return startApp({ bin: BIN, home, uploadDir: up, env, args: ['--headless', '--upload-dir', up, '--port', String(PORT), ...args] });
}

async function stop(app) {
  if (!app) return;
  const ended = await Promise.race([app.stop('SIGTERM').then(() => true), sleep(10000).then(() => false)]);
  if (!ended) await app.stop('SIGKILL');
}

const localSendUp = () => waitFor(() => lsRequest({ host: '127.0.0.1', method: 'GET', path: '/api/localsend/v2/info', timeout: 1000 })
  .then(() => true, () => false), 10000, 'LocalSend').then(() => true, () => false);

// One crash point; gives the problems found. `state` carries the settings from point to point.
async function point(fs, index, seed, state) {
  const rng = prng(seed);
  const up = join(fs.mount, 'up');
  const keepNamesFlag = rng() < 1 / 3;  // otherwise keepNames is switched through the page
  const args = keepNamesFlag ? ['--keep-names'] : [];
  const ledger = new Ledger(index);
  ledger.keepNames.settled = state.keepNames;
  const app = await startOn(fs, args);
  let app2;
  try {
    const ui = keepNamesFlag ? null : await openUi(app);
    const localSend = await localSendUp();
    if (!localSend) state.notes.add('LocalSend did not answer: its uploads left out');
    fs.sync();

    // The cut: at a random time, or just after a random answer (when a name is newest and most at risk).
    const byAnswer = rng() < 0.5;
    const solo = rng() < 0.3;
    const afterAnswers = rng.int(1, 20);
    const delay = byAnswer ? (rng() < 0.5 ? 0 : rng.int(1, 15)) : rng.int(100, 1500);
    const cutDue = new Promise((resolve) => {
      if (!byAnswer) return setTimeout(resolve, delay);
      const limit = setTimeout(resolve, 4000);
      ledger.onAnswer = () => {
        if (ledger.answered !== afterAnswers) return;
        clearTimeout(limit);
        if (delay === 0) resolve();  // before any other reply is read
        else setTimeout(resolve, delay);
      };
    });
    const started = Date.now();
    const clients = startClients({ ledger, rng, port: app.port, ui, localSend, solo });
    await cutDue;
    const at = Date.now() - started;
    // Frozen first, so that the program does no more work between this moment and the cut.
    app.proc.kill('SIGSTOP');
    ledger.cut = true;
    ledger.cutAt = Date.now();
    fs.shutdown();
    app.proc.kill('SIGKILL');
    await Promise.race([app.exited, sleep(10000)]);
    const settled = await Promise.race([clients.then(() => true), sleep(30000).then(() => false)]);
    if (!settled) throw new Error('clients still running 30 s after the cut');
    fs.remount();

    app2 = await startOn(fs, args);
    const ui2 = keepNamesFlag ? null : await openUi(app2);
    const v = await verify({ ledger, app: app2, up, configFile: join(fs.mount, 'config', 'Quorvane', 'config.json'), ui: ui2, keepNamesFlag });
    state.keepNames = v.keepNames;
    totals.checked += v.checked;
    totals.answered += ledger.answered;
    const c = ledger.counts;
    const how = byAnswer ? `after answer ${afterAnswers}+${delay} ms` : `at ${delay} ms`;
    const line = `${fs.type} #${index} seed=${seed} ${solo ? 'one client' : 'clients'}, cut ${how} (${at} ms): ${c.multipart} uploads, ${c.tus} tus, ` +
      `${c.localsend} LocalSend, ${c.deletes} deletes, ${c.settings} keepNames switches${keepNamesFlag ? ' (--keep-names)' : ''}; ` +
      `${v.checked} checked, ${v.stored} on disk`;
    console.log(`${line} — ${v.problems.length ? `${v.problems.length} PROBLEMS` : 'ok'}`);
    for (const p of v.problems) console.log(`    ${p.kind}: ${p.text}`);
    for (const w of ledger.warnings.slice(0, 3)) console.log(`    note: ${w}`);
    return v.problems;
  } finally {
    if (app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill('SIGKILL');
    await stop(app2);
  }
}

// The next point starts from an empty upload folder, on disk: a cut must not bring back the last one's files.
function clearUploads(fs) {
  rmSync(join(fs.mount, 'up'), { recursive: true, force: true });
  fs.sync();
}

// Each file system made once, and cut once empty: a kernel that refuses the cut skips the run.
for (const type of FS_TYPES) {
  const fs = new CutFs(type, work);
  cutFs.push(fs);
  fs.make();
  try { fs.shutdown(); } catch (e) { skip(`the kernel refuses FS_IOC_SHUTDOWN on ${type}: ${e.message.split('\n')[0]}`); }
  fs.remount();
}

let exitCode = 0;
try {
  console.log(`crash: ${POINTS} points on each of ${FS_TYPES.join(', ')}; run seed ${runSeed}` +
    `${opt['no-folder-sync'] ? '; folder syncs disabled (no_folder_sync.so)' : ''}`);
  const state = { keepNames: false, notes: new Set() };
  for (const [fsIndex, fs] of cutFs.entries()) {
    const type = fs.type;
    state.keepNames = false;
    let harnessFailures = 0;
    for (let i = 0; i < POINTS; i++) {
      const seed = pointSeed(fsIndex, i);
      try {
        const problems = await point(fs, i, seed, state);
        totals.points++;
        for (const p of problems) {
          if (p.kind === 'lost') totals.lost++;
          else if (p.kind === 'partial') totals.partial++;
          else totals.other++;
        }
        harnessFailures = 0;
        clearUploads(fs);
      } catch (e) {
        totals.harness++;
        console.log(`${type} #${i} seed=${seed} — HARNESS FAILURE: ${e.message}`);
        // A fresh image, so that one failure does not become a hundred.
        fs.make();
        state.keepNames = false;
        if (++harnessFailures >= 3) { console.log(`crash: ${type}: three failures in a row, giving up on it`); break; }
      }
    }
    fs.destroy();
  }
  for (const n of state.notes) console.log(`crash: note: ${n}`);
  // A run in which nothing was answered proved nothing (a full disk, say): that fails too.
  if (totals.points && !totals.answered) console.log('crash: no change was answered in any point');
  const bad = totals.lost + totals.partial + totals.other + totals.harness + (totals.answered ? 0 : 1);
  console.log(`crash: ${totals.points} crash points, ${totals.answered} answered changes, ${totals.checked} files checked, ` +
    `${totals.lost} lost, ${totals.partial} partial, ${totals.other} other broken promises, ${totals.harness} harness failures; ` +
    `run seed ${runSeed} — ${bad ? 'FAILED' : 'ok'}`);
  exitCode = bad ? 1 : 0;
} catch (e) {
  console.error(`crash: ${e.stack ?? e.message}`);
  exitCode = 1;
} finally {
  cleanup();
}
process.exit(exitCode);
