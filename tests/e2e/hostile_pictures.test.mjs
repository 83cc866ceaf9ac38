// Pictures and videos made to exhaust a decoder: each is refused from its header (or because its
// content is not what its name says) inside the decoder helper, never in the receiver. The files
// are crafted here; the receiver's own peak memory stays small, /health keeps answering, every
// tile is a 404 the first time and again from the cache, and one failure is logged per file —
// also after a restart, when the cache still holds it. The HEIC's tile comes from vips and heif-enc.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, makeHome } from './lib/app.mjs';

const TAG = 'hostile';
const FAILED = '缩略图失败';

// CRC-32 of PNG chunks (node 20 has no zlib.crc32 yet).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGB PNG whose header claims width × height, with a short zlib stream of black rows: a few KB.
function hugePng(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.alloc(1 << 20))), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A progressive JPEG of one component whose frame header claims width × height: under 300 bytes.
function hugeProgressiveJpeg(width, height) {
  const segment = (marker, body) => {
    const len = Buffer.alloc(2);
    len.writeUInt16BE(body.length + 2, 0);
    return Buffer.concat([Buffer.from([0xff, marker]), len, body]);
  };
  const sof = Buffer.alloc(9);
  sof.writeUInt8(8, 0);
  sof.writeUInt16BE(height, 1);
  sof.writeUInt16BE(width, 3);
  sof.set([1, 1, 0x11, 0], 5);
  const dht = Buffer.concat([Buffer.from([0x00, 1]), Buffer.alloc(15), Buffer.from([0])]); // one 1-bit code
  return Buffer.concat([
    Buffer.from([0xff, 0xd8]),
    segment(0xdb, Buffer.concat([Buffer.from([0]), Buffer.alloc(64, 1)])),
    segment(0xc2, sof),
    segment(0xc4, dht),
    segment(0xda, Buffer.from([1, 1, 0x00, 0, 0, 0])), // DC scan of the one component
    Buffer.alloc(120, 0),
    Buffer.from([0xff, 0xd9]),
  ]);
}

// ISO boxes: a box of parts, a full box (version, no flags), and the boxes inside one by type.
const u8 = (v) => Buffer.from([v]);
const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
const box = (type, ...parts) => { const body = Buffer.concat(parts); return Buffer.concat([u32(body.length + 8), Buffer.from(type, 'latin1'), body]); };
const fullBox = (type, version, ...parts) => box(type, u8(version), Buffer.alloc(3), ...parts);
function children(buf, start, end) {
  const out = new Map();
  for (let at = start; at + 8 <= end;) {
    const size = buf.readUInt32BE(at);
    out.set(buf.toString('latin1', at + 4, at + 8), buf.subarray(at, at + size));
    at += size;
  }
  return out;
}

// A HEIC whose primary item is a grid of size × size that repeats the one tile of `tileHeic` (a
// single-picture HEIC of tile × tile from heif-enc): two bytes per reference, no new coded data.
function heifGrid(tileHeic, tile, size) {
  const top = children(tileHeic, 0, tileHeic.length);
  const meta = top.get('meta');
  const inMeta = children(meta, 12, meta.length);
  const ipco = children(inMeta.get('iprp'), 8, inMeta.get('iprp').length).get('ipco');
  const hvcC = children(ipco, 8, ipco.length).get('hvcC');
  // The one tile's coded bytes: item 1's single extent (iloc v0, 4-byte fields with a base offset).
  const iloc = inMeta.get('iloc');
  const base = iloc.readUInt32BE(18);
  const tileBytes = tileHeic.subarray(base + iloc.readUInt32BE(24), base + iloc.readUInt32BE(24) + iloc.readUInt32BE(28));
  const across = Math.ceil(size / tile);
  const refs = Buffer.concat(Array.from({ length: across * across }, () => u16(1)));
  const ispe = (w, h) => fullBox('ispe', 0, u32(w), u32(h));
  const infe = (id, type) => fullBox('infe', 2, u16(id), u16(0), Buffer.from(type, 'latin1'), u8(0));
  const gridData = Buffer.concat([u8(0), u8(0), u8(across - 1), u8(across - 1), u16(size), u16(size)]);
  const metaWith = (dataOffset) => fullBox('meta', 0,
    inMeta.get('hdlr'),
    fullBox('pitm', 0, u16(2)),
    fullBox('iinf', 0, u16(2), infe(1, 'hvc1'), infe(2, 'grid')),
    fullBox('iref', 0, box('dimg', u16(2), u16(across * across), refs)),
    box('iprp', box('ipco', hvcC, ispe(tile, tile), ispe(size, size)),
      fullBox('ipma', 0, u32(2), u16(1), u8(2), u8(0x81), u8(0x02), u16(2), u8(1), u8(0x03))),
    fullBox('iloc', 1, u8(0x44), u8(0x00), u16(2),
      u16(1), u16(0), u16(0), u16(1), u32(dataOffset), u32(tileBytes.length),
      u16(2), u16(1), u16(0), u16(1), u32(0), u32(gridData.length)),
    box('idat', gridData));
  const ftyp = top.get('ftyp');
  const probe = metaWith(0);
  const meta2 = metaWith(ftyp.length + probe.length + 8);
  return Buffer.concat([ftyp, meta2, box('mdat', tileBytes)]);
}

// The grid's tile: a black 128² picture encoded by heif-enc.
function tileHeic() {
  const dir = makeHome('qv-hostile-fixtures-');
  try {
    execFileSync('vips', ['black', 'k.png', '128', '128', '--bands', '3'], { cwd: dir });
    execFileSync('heif-enc', ['-q', '50', '-o', 'tile.heic', 'k.png'], { cwd: dir, stdio: 'ignore' });
    return readFileSync(join(dir, 'tile.heic'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Each row: the stored name, its bytes, what it tries, why the helper refuses it.
const HOSTILE = [
  ['wide.png', hugePng(10_000_000, 100), 'a PNG of 10,000,000 × 100', /too large to decode: 10000000 x 100/],
  ['claims.jpg', hugeProgressiveJpeg(30000, 30000), 'a progressive JPEG whose header claims 30000²',
    /too large to decode: 30000 x 30000/],
  ['square.png', hugePng(16000, 16000), 'a PNG of 16000²', /too large to decode: 16000 x 16000/],
  ['movie.mp4', hugePng(16000, 16000), 'a ".mp4" that is a 16000² PNG', /not what its name says/],
  ['grid.heic', heifGrid(tileHeic(), 128, 16383), 'a HEIC grid repeating one tile to 16383²',
    /too large to decode: 16383 x 16383/],
];

const status = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8');
const peakMiB = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(status(pid))[1]) / 1024;
const failures = (log) => log.split('\n').filter((l) => l.includes(FAILED));

let app;
let home;
const urls = new Map();

before(async () => {
  home = makeHome();
  app = await startApp({ home });
  for (const [name, bytes] of HOSTILE) {
    const form = new FormData();
    form.append('file', new Blob([bytes]), name);
    form.append('tag', TAG);
    const res = await fetch(`${app.base}/upload`, { method: 'POST', body: form });
    assert.equal(res.status, 200, `${name} is received like any file`);
    urls.set(name, (await res.json()).url.replace('/files/', '/thumbs/'));
  }
});

after(async () => {
  await app?.stop();
  app?.cleanup();
});

describe('hostile pictures and videos', () => {
  test('refused in the helper: 404 twice, one decode each, the receiver small and answering', async (t) => {
    for (const [name, , what] of HOSTILE) {
      for (const round of [1, 2]) {
        const r = await fetch(`${app.base}${urls.get(name)}?w=320`);
        assert.equal(r.status, 404, `${what}, request ${round}`);
        await r.arrayBuffer();
        const health = await fetch(`${app.base}/health`);
        assert.equal(health.status, 200, `/health after ${what}`);
        await health.arrayBuffer();
      }
    }
    // Two at once, as a page asks for its tiles.
    const again = await Promise.all(HOSTILE.map(([name]) => fetch(`${app.base}${urls.get(name)}?w=320`)));
    assert.deepEqual(again.map((r) => r.status), HOSTILE.map(() => 404));
    assert.equal(app.proc.exitCode, null, 'the receiver runs');
    const peak = peakMiB(app.proc.pid);
    t.diagnostic(`the receiver's peak (VmHWM): ${peak.toFixed(1)} MiB`);
    assert.ok(peak < 300, `the receiver's peak is ${peak.toFixed(1)} MiB`);
    const failed = failures(app.log());
    assert.equal(failed.length, HOSTILE.length, 'one failed decode per file, then the cache answers');
    for (const [, , what, why] of HOSTILE) assert.ok(failed.some((l) => why.test(l)), `${what}: ${failed.join('\n')}`);
  });

  test('after a restart the cache still answers: no decode again', async () => {
    await app.stop();
    const logBefore = app.log().length;
    app = await startApp({ home });
    for (const [name, , what] of HOSTILE) {
      const r = await fetch(`${app.base}${urls.get(name)}?w=320`);
      assert.equal(r.status, 404, what);
      await r.arrayBuffer();
    }
    assert.deepEqual(failures(app.log().slice(logBefore)), [], 'nothing decoded after the restart');
  });
});
