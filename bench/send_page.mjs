#!/usr/bin/env node
// One large file sent through the browser send page (/send in Debian's Chromium) against the same
// file sent with curl -F to the same server, interleaved rounds. Prints MiB/s; asserts nothing.
// The page's figure comes from the browser's own timing of its requests (the check whether the
// file is there, the tus creation and its PATCH, start to the end of the last reply), so it covers
// what a user waits for.
// Then the page's skip: SKIP_N files of 5 MiB sent, then chosen again (every one found by its
// SHA-256 and skipped); the second time against the first, as a ROW line.
//   QV_BIN (default build/release/src/quorvane), BIG_MIB (default 200), ROUNDS (default 3),
//   SKIP_N (default 100; 0 leaves the skip out)
// Runs itself in a network namespace of its own (tests/e2e/netns-run).
import { spawnSync, execFileSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..');
if (!process.env.QV_BENCH_IN_NETNS) {
  const r = spawnSync(join(REPO, 'tests/e2e/netns-run'), [process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: { ...process.env, QV_BENCH_IN_NETNS: '1' },
  });
  process.exit(r.status ?? 1);
}
process.env.QV_BIN ??= join(REPO, 'build/release/src/quorvane');
const { startApp, launchBrowser } = await import('../tests/e2e/lib/app.mjs');

const MIB = 1 << 20;
const BIG_MIB = Number(process.env.BIG_MIB ?? 200);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const SKIP_N = Number(process.env.SKIP_N ?? 100);

const work = mkdtempSync(join(process.env.BENCH_DIR ?? tmpdir(), 'qv-send-bench-'));
const file = join(work, 'big.bin');
const block = randomBytes(MIB);
const fd = openSync(file, 'w');
for (let i = 0; i < BIG_MIB; i++) writeSync(fd, block);
closeSync(fd);

const app = await startApp();
const browser = await launchBrowser();
const page = await (await browser.newContext()).newPage();
await page.goto(`${app.base}/send`);
console.log(`${BIG_MIB} MiB, ${ROUNDS} rounds, binary ${process.env.QV_BIN}, load ${execFileSync('cat', ['/proc/loadavg']).toString().split(' ').slice(0, 3).join(' ')}`);

const best = (xs) => Math.max(...xs);
const pageRates = [];
const curlRates = [];
try {
  for (let round = 1; round <= ROUNDS; round++) {
    await page.evaluate(() => performance.clearResourceTimings());
    await page.setInputFiles('#files', file);
    await page.waitForFunction(() => document.getElementById('cancelAll').hidden, null, { timeout: 600000 });
    const state = await page.evaluate(() => document.querySelector('#list li:last-child').dataset.state);
    if (state !== 'sent') throw new Error(`the page ended in state ${state}`);
    const ms = await page.evaluate(() => {
      const es = performance.getEntriesByType('resource').filter((x) => /\/(tus\/|api\/have)/.test(x.name));
      return Math.max(...es.map((e) => e.responseEnd)) - Math.min(...es.map((e) => e.startTime));
    });
    pageRates.push(BIG_MIB / (ms / 1000));
    rmSync(join(app.uploadDir, '默认'), { recursive: true, force: true });

    const out = execFileSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code} %{time_total}', '-F', `file=@${file};filename=big.bin`,
      `${app.base}/upload`]).toString().split(' ');
    if (out[0] !== '200') throw new Error(`curl got ${out[0]}`);
    curlRates.push(BIG_MIB / Number(out[1]));
    rmSync(join(app.uploadDir, '默认'), { recursive: true, force: true });
    console.log(`round ${round}: page ${pageRates.at(-1).toFixed(1)} MiB/s, curl -F ${curlRates.at(-1).toFixed(1)} MiB/s`);
  }
  const p = best(pageRates);
  const c = best(curlRates);
  console.log('');
  console.log('| path                  | best MiB/s | vs curl |');
  console.log('|-----------------------|-----------:|--------:|');
  console.log(`| /send page (Chromium) | ${p.toFixed(1).padStart(10)} | ${(p / c).toFixed(2).padStart(7)} |`);
  console.log(`| curl -F (reference)   | ${c.toFixed(1).padStart(10)} | ${'1.00'.padStart(7)} |`);

  if (SKIP_N > 0) {
    const small = [];
    for (let i = 0; i < SKIP_N; i++) {
      const p = join(work, `small-${i}.bin`);
      const f = openSync(p, 'w');
      for (let k = 0; k < 5; k++) {
        block.writeUInt32BE(i * 5 + k, 0);
        writeSync(f, block);
      }
      closeSync(f);
      small.push(p);
    }
    // Wall time from choosing the files to the last row settled, in the page's own clock.
    const batch = async (want) => {
      await page.evaluate(() => { const b = document.getElementById('clear'); if (!b.hidden) b.click(); });
      const t0 = await page.evaluate(() => performance.now());
      await page.setInputFiles('#files', small);
      await page.waitForFunction(() => document.getElementById('cancelAll').hidden, null, { timeout: 600000, polling: 20 });
      const t1 = await page.evaluate(() => performance.now());
      const states = await page.evaluate(() => [...document.querySelectorAll('#list li')].map((li) => li.dataset.state));
      if (states.length !== SKIP_N || states.some((s) => s !== want)) throw new Error(`expected every file ${want}: ${states}`);
      return (t1 - t0) / 1000;
    };
    const send = await batch('sent');
    const skip = await batch('skipped');
    const ratio = skip / send;
    console.log('');
    console.log(`${SKIP_N} × 5 MiB through the page: sent in ${send.toFixed(2)} s, skipped (all received) in ${skip.toFixed(2)} s`);
    console.log(['ROW', `page: skip ${SKIP_N} × 5 MiB received (s, vs sending them)`, skip.toFixed(2), send.toFixed(2),
      ratio.toFixed(2), '≤ 0.20', ratio <= 0.2 ? 'yes' : 'no'].join('\t'));
  }
} finally {
  await browser.close();
  await app.stop();
  app.cleanup();
  rmSync(work, { recursive: true, force: true });
}
