// Malformed and hostile requests over raw TCP: each gets a 4xx or the reply its route defines, the
// program keeps serving, and nothing appears in the home folder outside the upload folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startApp } from './lib/app.mjs';
import { snapshot } from './lib/load.mjs';
import { exchange } from './lib/tcp.mjs';
import { badRequests, RANGE_FILE } from './data/bad_requests.mjs';

test(`${badRequests.length} bad requests get a 4xx or their route's reply, and change nothing outside the upload folder`, async (t) => {
  const app = await startApp();
  const outside = (rel) => rel === 'Quorvane' || rel.startsWith('Quorvane/');
  try {
    mkdirSync(dirname(join(app.uploadDir, RANGE_FILE)), { recursive: true });
    writeFileSync(join(app.uploadDir, RANGE_FILE), 'r'.repeat(64));
    const before = snapshot(app.home, outside);
    for (const c of badRequests) {
      await t.test(c.what, async () => {
        const r = await exchange(app.port, c.raw, { ms: 15000 });
        assert.equal(app.proc.exitCode, null, 'the program is running');
        // A refusal may be a closed connection when the server cannot even frame a reply.
        if (r === null) {
          assert.equal(c.expect, undefined, 'a reply was due');
        } else {
          const want = c.expect === undefined ? null : [c.expect].flat();
          if (want) assert.ok(want.includes(r.status), `status ${r.status}: ${r.body.toString().slice(0, 200)}`);
          else assert.ok(r.status >= 400 && r.status < 500, `status ${r.status}: ${r.body.toString().slice(0, 200)}`);
        }
        const health = await fetch(`${app.base}/health`);
        assert.equal(health.status, 200);
      });
    }
    assert.deepEqual(snapshot(app.home, outside), before);
    // The names the requests above aimed at outside the home folder.
    for (const p of ['/etc/qv-escape.jpg', '/qv-escape.jpg', '/qv-nul.jpg', '/tmp/qv-abs', '/qv-tag',
      join(dirname(app.home), 'qv-tag'), join(dirname(app.home), 'qv-escape.jpg')]) assert.ok(!existsSync(p), p);
  } finally {
    await app.stop();
    app.cleanup();
  }
});
