// The UDP discovery responder of the real binary, probed over loopback.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { startApp, waitFor } from './lib/app.mjs';
import { PROBE, DISCOVERY_PORT, probe, expectedReply } from './lib/discovery.mjs';

const READY = /UDP发现服务已启动，监听端口: 5001，本机IP: (.*)\n/;

// Starts the program and waits for the responder's log line; the HTTP port comes from the log.
async function startResponder() {
  const app = await startApp({ waitHttp: false });
  const port = await waitFor(() => {
    if (app.proc.exitCode !== null) throw new Error(`quorvane exited early: ${app.stderr}`);
    const m = /HTTP 服务将使用端口: (\d+)/.exec(app.log());
    return m && READY.test(app.log()) ? Number(m[1]) : 0;
  }, 10000, 'the discovery line');
  app.port = port;
  return app;
}

describe('discovery responder', () => {
  let app;
  before(async () => { app = await startResponder(); });
  after(async () => { await app?.stop(); app?.cleanup(); });

  test('logs its start with the advertised address (none in this namespace)', () => {
    assert.equal(READY.exec(app.log())[1], '');
  });

  test('answers the probe, and only the probe, once from port 5001 to the sender', async () => {
    const cases = [
      { what: 'exact probe', payload: PROBE, answered: true },
      { what: 'trailing line feed', payload: `${PROBE}\n`, answered: true },
      { what: 'spaces and tabs around', payload: ` \t ${PROBE}\t \r\n`, answered: true },
      { what: 'Unicode spaces around', payload: `\u3000\u00a0${PROBE}\u2028`, answered: true },
      // Only the first 2048 bytes are read: what follows them is never looked at.
      { what: 'probe padded with blanks to 3000 bytes', payload: PROBE.padEnd(3000, ' '), answered: true },
      { what: 'small letters', payload: PROBE.toLowerCase(), answered: false },
      { what: 'extra character', payload: `${PROBE}x`, answered: false },
      { what: 'inner space', payload: 'QUORVANE DISCOVER', answered: false },
      { what: 'empty datagram', payload: Buffer.alloc(0), answered: false },
      { what: '3000 bytes of text', payload: 'Q'.repeat(3000), answered: false },
      { what: 'probe after 2048 bytes', payload: ' '.repeat(2048) + PROBE, answered: false },
      { what: 'binary around the probe', payload: Buffer.concat([Buffer.from([0xff, 0x00]), Buffer.from(PROBE)]), answered: false },
      { what: 'binary noise', payload: Buffer.from([0x00, 0xff, 0xfe, 0x80, 0x0a]), answered: false },
    ];
    const expected = expectedReply(app.port);
    for (const c of cases) {
      const { replies, port } = await probe(c.payload);
      if (!c.answered) {
        assert.equal(replies.length, 0, `${c.what}: no reply expected`);
        continue;
      }
      assert.equal(replies.length, 1, `${c.what}: exactly one reply`);
      const [r] = replies;
      assert.equal(r.text, expected, c.what);
      assert.equal(r.from.port, DISCOVERY_PORT, `${c.what}: sent from the discovery port`);
      assert.notEqual(port, DISCOVERY_PORT);
    }
    // Nothing above stopped the responder.
    assert.equal((await probe(PROBE)).replies.length, 1);
    assert.doesNotMatch(app.log(), /QUORVANE_DISCOVER/i, 'probes are never logged');
  });

  test('two probes get two identical replies', async () => {
    const { replies } = await probe(PROBE, { count: 2 });
    assert.equal(replies.length, 2);
    assert.equal(replies[0].text, replies[1].text);
    assert.equal(replies[0].text, expectedReply(app.port));
    assert.doesNotMatch(replies[0].text, /\n/);
  });

  test('no reply after SIGTERM', async () => {
    assert.equal((await probe(PROBE)).replies.length, 1);
    const { code } = await app.stop('SIGTERM');
    assert.equal(code, 0);
    assert.equal((await probe(PROBE)).replies.length, 0);
  });
});

describe('discovery port already taken', () => {
  let app;
  let squatter;
  before(async () => {
    squatter = dgram.createSocket('udp4');
    await new Promise((resolve, reject) => {
      squatter.once('error', reject);
      squatter.bind(DISCOVERY_PORT, '0.0.0.0', resolve);
    });
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
    app?.cleanup();
    squatter?.close();
  });

  test('logs the failure once and the HTTP service keeps working', async () => {
    await waitFor(() => /UDP 发现监听失败\(5001\): \S/.test(app.log()), 10000, 'the failure line');
    assert.doesNotMatch(app.log(), /UDP发现服务已启动/);
    const res = await fetch(`${app.base}/health`);
    assert.equal(res.status, 200);
    assert.equal(app.proc.exitCode, null);
  });
});
