// The clients that run until the cut, and the ledger of what the program answered. Only answered
// success goes into the ledger as promised; a request without an answer may have gone either way.
import { createHash, randomBytes } from 'node:crypto';
import { rawRequest } from '../../e2e/lib/ui.mjs';
import { lsRequest, prepare, uploadPath } from '../../e2e/lib/localsend.mjs';
import { sleep } from '../../e2e/lib/app.mjs';

export const LS_ALIAS = 'crash-phone';  // LocalSend files land in a tag folder of the sender's name
const sha256 = (b) => createHash('sha256').update(b).digest('hex');
const b64 = (s) => Buffer.from(s).toString('base64');

// Small deterministic generator (mulberry32): the choices of a point follow from its seed.
export function prng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  next.pick = (list) => list[Math.floor(next() * list.length)];
  return next;
}

// Mostly small files, some larger ones: many answers per second, and some writes still running at the cut.
function size(rng) {
  const r = rng();
  if (r < 0.7) return rng.int(1, 64 << 10);
  if (r < 0.95) return rng.int(64 << 10, 1 << 20);
  return rng.int(1 << 20, 4 << 20);
}

// What one point sent and what was answered.
export class Ledger {
  constructor(point) {
    this.point = point;
    this.sent = new Set();  // every content sent, whole: anything else under a stored name is partial
    this.files = [];        // answered files: {via, tag, rel (tag/name, null when not answered), sha, del}
    this.tus = [];          // created uploads: {id, data, sha, headOffset, completed, finalInFlight}
    this.answered = 0;
    // Set just before the shutdown. A power cut answers nothing after it; here the program lives on
    // for a moment on a shut-down file system, so an answer read after the cut is taken as no answer.
    this.cut = false;
    this.warnings = [];
    this.keepNames = { settled: false, pending: null };
    this.onAnswer = () => {};
    this.counts = { multipart: 0, tus: 0, localsend: 0, deletes: 0, settings: 0 };
  }

  send(data) {
    const sha = sha256(data);
    this.sent.add(sha);
    return sha;
  }

  answer(file) {
    this.files.push({ ...file, at: Date.now(), afterCut: this.cut, del: this.cut ? 'inflight' : null });
    this.counts[file.via]++;
    this.answered++;
    this.onAnswer();
  }

  warn(text) {
    if (!this.cut && this.warnings.length < 20) this.warnings.push(text);
  }
}

// The relative path of a file from its URL, "/files/<tag>/<name>".
export const relOfUrl = (url) => decodeURIComponent(url).replace(/^\/files\//, '');

function multipartBody(fields, name, data) {
  const boundary = `qv-crash-${randomBytes(8).toString('hex')}`;
  const head = [];
  for (const [k, v] of Object.entries(fields)) {
    head.push(`--${boundary}\r\nContent-Disposition: form-data; name="${k}"\r\n\r\n${v}\r\n`);
  }
  head.push(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n');
  const body = Buffer.concat([Buffer.from(head.join(''), 'utf8'), data, Buffer.from(`\r\n--${boundary}--\r\n`)]);
  return { body, type: `multipart/form-data; boundary=${boundary}` };
}

const request = (port, method, path, headers = {}, body) =>
  rawRequest({ port, method, path, headers: body ? { 'Content-Length': String(body.length), ...headers } : headers, body });

// POST /upload: no tag, a tag seen before, or a tag folder made by this very upload. Client names
// repeat, so with keepNames on the second one of a name is stored as "name (2).ext".
async function multipartOnce(w) {
  const { rng, ledger, port } = w;
  const n = w.serial++;
  const data = randomBytes(size(rng));
  const fields = {};
  const t = rng();
  if (t < 0.35) fields.tag = rng.pick(['trip', '旅行']);
  else if (t < 0.65) fields.tag = `p${ledger.point}-${n}`;
  const name = rng.pick(['same.jpg', 'IMG_0001.JPG', '合同.pdf', `photo ${n}.png`]);
  const sha = ledger.send(data);
  const form = multipartBody(fields, name, data);
  const r = await request(port, 'POST', '/upload', { 'Content-Type': form.type }, form.body);
  if (r.status !== 200) return ledger.warn(`upload answered ${r.status}: ${r.body.trim()}`);
  const reply = JSON.parse(r.body);
  ledger.answer({ via: 'multipart', tag: reply.tag, rel: `${reply.tag}/${reply.filename}`, sha, size: data.length });
}

// A tus upload: creation, PATCHes with a HEAD after each, completion; some are left unfinished on
// purpose, to be resumed after the cut.
async function tusOnce(w) {
  const { rng, ledger, port } = w;
  const n = w.serial++;
  const data = randomBytes(rng.int(16 << 10, 3 << 20));
  const meta = [`filename ${b64(`clip ${n}.mp4`)}`];
  if (rng() < 0.5) meta.push(`tag ${b64(rng() < 0.5 ? 'tus' : `t${ledger.point}-${n}`)}`);
  const tusHead = { 'Tus-Resumable': '1.0.0' };
  const sha = ledger.send(data);
  const created = await request(port, 'POST', '/tus/', { ...tusHead, 'Upload-Length': String(data.length), 'Upload-Metadata': meta.join(',') });
  if (created.status !== 201) return ledger.warn(`tus creation answered ${created.status}: ${created.body.trim()}`);
  if (ledger.cut) return;  // answered after the cut: as good as no answer
  const t = { id: created.headers.location.split('/').pop(), data, sha, headOffset: 0, completed: false, finalInFlight: false };
  ledger.tus.push(t);
  ledger.counts.tus++;
  const chunks = rng.int(1, 4);
  const step = Math.ceil(data.length / chunks);
  for (let off = 0; off < data.length && !ledger.cut;) {
    const end = Math.min(data.length, off + step);
    const last = end === data.length;
    if (last) t.finalInFlight = true;
    const r = await request(port, 'PATCH', `/tus/${t.id}`,
      { ...tusHead, 'Upload-Offset': String(off), 'Content-Type': 'application/offset+octet-stream' }, data.subarray(off, end));
    if (r.status !== 204) return ledger.warn(`tus PATCH answered ${r.status}: ${r.body.trim()}`);
    off = Number(r.headers['upload-offset']);
    if (last) {
      t.completed = !ledger.cut;
      ledger.answer({ via: 'tus', rel: relOfUrl(r.headers['x-quorvane-url']), sha, size: data.length });
      return;
    }
    const h = await request(port, 'HEAD', `/tus/${t.id}`, tusHead);
    if (h.status !== 200) return ledger.warn(`tus HEAD answered ${h.status}`);
    if (!ledger.cut) t.headOffset = Math.max(t.headOffset, Number(h.headers['upload-offset']));
    if (rng() < 0.3) return;  // left for after the cut
  }
}

// DELETE /api/delete of an answered file: once answered it must stay deleted.
async function deleteOnce(w) {
  const { rng, ledger, port } = w;
  const candidates = ledger.files.filter((f) => f.rel && f.del === null);
  if (candidates.length < 2) return sleep(20);
  const f = rng.pick(candidates);
  f.del = 'inflight';
  const r = await request(port, 'DELETE', `/api/delete?path=${encodeURIComponent(`/files/${f.rel}`)}`);
  if (r.status === 200) {
    f.del = ledger.cut ? 'inflight' : 'answered';
    ledger.counts.deletes++;
    ledger.answered++;
    ledger.onAnswer();
  } else {
    f.del = null;
    ledger.warn(`delete answered ${r.status}: ${r.body.trim()}`);
  }
  await sleep(rng.int(30, 120));
}

// A LocalSend session of one or two files, over HTTPS as the apps send.
async function localSendOnce(w) {
  const { rng, ledger } = w;
  const files = {};
  for (let i = rng.int(1, 2); i > 0; i--) files[`ls${ledger.point}x${w.serial++}`] = randomBytes(size(rng));
  const shas = Object.fromEntries(Object.entries(files).map(([id, d]) => [id, ledger.send(d)]));
  const opts = { proto: 'https', host: '127.0.0.1', timeout: 15000 };
  const prep = await prepare(opts, LS_ALIAS, files);
  if (prep.status !== 200) return ledger.warn(`LocalSend prepare answered ${prep.status}: ${prep.body.trim()}`);
  for (const [id, data] of Object.entries(files)) {
    const r = await lsRequest({ ...opts, path: uploadPath(prep.json.sessionId, id, prep.json.files[id]), body: data });
    if (r.status !== 200) return ledger.warn(`LocalSend upload answered ${r.status}: ${r.body.trim()}`);
    ledger.answer({ via: 'localsend', tag: LS_ALIAS, rel: null, sha: shas[id], size: data.length });
  }
}

// keepNames switched through the page's bridge: written to the settings file before the answer.
async function settingsOnce(w) {
  const { rng, ledger, ui } = w;
  await sleep(rng.int(60, 250));
  if (ledger.cut) return;
  const on = !(ledger.keepNames.pending ?? ledger.keepNames.settled);
  ledger.keepNames.pending = on;
  const r = await ui.call('SetKeepNames', on);
  if (!('ok' in r)) return ledger.warn(`SetKeepNames answered ${JSON.stringify(r)}`);
  // The program answers ok even when the file could not be written (the switch then holds for
  // this run only): only an answer from before the cut is a promise about the file.
  if (ledger.cut) return;
  ledger.keepNames.settled = on;
  ledger.keepNames.pending = null;
  ledger.counts.settings++;
}

// Starts the clients; resolves once all of them have stopped (after the cut, their requests fail).
// `solo`: one client doing one thing at a time, so that nothing else syncs between the last answer
// and the cut (with several clients another one's sync often carries the last name to disk).
export function startClients({ ledger, rng, port, ui, localSend, solo }) {
  const kinds = [multipartOnce, multipartOnce, tusOnce, deleteOnce];
  if (localSend) kinds.push(localSendOnce);
  if (ui) kinds.push(settingsOnce);
  const loops = solo ? [(w) => w.rng.pick(kinds)(w)] : kinds;
  return Promise.all(loops.map(async (once, i) => {
    const w = { ledger, port, ui, rng: prng(Math.floor(rng() * 2 ** 32) + i), serial: i * 1000 };
    for (let n = 0; n < 500 && !ledger.cut; n++) {
      try {
        await once(w);
      } catch (e) {
        if (!ledger.cut) ledger.warn(`${once.name || 'client'}: ${e.message}`);
        if (!ledger.cut) await sleep(50);
      }
    }
  }));
}
