// Many uploads of random sizes from parallel curl clients (the last one alone, through fetch): every
// stored file must hold exactly the bytes sent, nothing may be lost or stored twice, and the list
// must hold the fifty newest. `make stress` runs the same file with more, larger uploads
// (QV_STRESS_* variables) and reads its summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomInt } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { LOG_NAME, startApp } from './lib/app.mjs';
import { curlUpload, fileOf, listFiles, sha256, storedFiles, upload } from './lib/load.mjs';

const UPLOADS = Number(process.env.QV_STRESS_UPLOADS ?? 100);
const MAX_BYTES = Number(process.env.QV_STRESS_MAX_BYTES ?? 4 << 20);
const CLIENTS = Number(process.env.QV_STRESS_CLIENTS ?? 16);

test(`${UPLOADS} uploads of 0 B..${MAX_BYTES} B from ${CLIENTS} clients arrive whole, once each`, async () => {
  const app = await startApp();
  try {
    // Bodies are slices of one random pool, each made unique by its first bytes.
    const pool = randomBytes(MAX_BYTES + 64);
    const bodyOf = (i, size) => {
      const at = randomInt(0, pool.length - size + 1);
      const b = Buffer.from(pool.subarray(at, at + size));
      Buffer.from(`#${i}#`).copy(b, 0, 0, Math.min(size, 8));
      return b;
    };
    const sizes = Array.from({ length: UPLOADS }, (_, i) => (i === 0 ? 0 : i === 1 ? MAX_BYTES : randomInt(0, MAX_BYTES + 1)));
    const sent = new Map();  // url -> sha-256
    let next = 0;
    let bytes = 0;
    const started = Date.now();
    await Promise.all(Array.from({ length: CLIENTS }, async () => {
      while (next < UPLOADS - 1) {
        const i = next++;
        const data = bodyOf(i, sizes[i]);
        const r = await curlUpload(app.base, { tag: `t${i % 7}`, name: `f${i}.dat`, data });
        assert.equal(r.status, 200, r.text);
        assert.equal(r.json.size, data.length);
        assert.ok(!sent.has(r.json.url), `${r.json.url} given twice`);
        sent.set(r.json.url, sha256(data));
        bytes += data.length;
      }
    }));
    // The last one alone: it must head the list.
    const last = bodyOf(UPLOADS - 1, sizes[UPLOADS - 1]);
    const lastReply = await upload(app.base, { tag: 'last', name: 'last.dat', data: last });
    assert.equal(lastReply.status, 200, lastReply.text);
    sent.set(lastReply.json.url, sha256(last));
    bytes += last.length;
    const seconds = (Date.now() - started) / 1000;

    const stored = storedFiles(app.uploadDir, LOG_NAME);
    assert.equal(stored.length, UPLOADS, 'one stored file per upload, no more');
    let verified = 0;
    for (const [url, hash] of sent) {
      assert.equal(sha256(fileOf(app.uploadDir, url)), hash, url);
      verified++;
    }
    const listed = (await listFiles(app.base)).map((f) => f.url);
    assert.equal(listed.length, Math.min(50, UPLOADS));
    assert.equal(new Set(listed).size, listed.length);
    for (const url of listed) assert.ok(sent.has(url), url);
    assert.equal(listed[0], lastReply.json.url);

    if (process.env.QV_STRESS_REPORT) {
      writeFileSync(process.env.QV_STRESS_REPORT, JSON.stringify({
        uploads: UPLOADS, clients: CLIENTS, maxBytes: MAX_BYTES, bytes, seconds, verified,
        stored: stored.length, listed: listed.length,
      }));
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
});
