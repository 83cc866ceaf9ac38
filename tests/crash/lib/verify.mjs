// After the cut and a fresh start on the remounted file system: what was answered must be there.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { LOG_NAME } from '../../e2e/lib/app.mjs';
import { rawRequest } from '../../e2e/lib/ui.mjs';
import { relOfUrl } from './workload.mjs';

const LISTED_MAX = 50;  // /api/files holds the newest 50
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// Every file under a stored name: tag/name -> sha. Staging and temporary names are not stored names.
export function storedFiles(up) {
  const out = new Map();
  const walk = (dir, rel) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.name.startsWith('.quorvane-') || (!rel && e.name === LOG_NAME)) continue;
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(join(dir, e.name), r);
      else out.set(r, sha256(readFileSync(join(dir, e.name))));
    }
  };
  if (existsSync(up)) walk(up, '');
  return out;
}

// Problems are {kind, text}; kind is lost, partial or one of the other promises broken.
export async function verify({ ledger, app, up, configFile, ui, keepNamesFlag }) {
  const problems = [];
  const bad = (kind, text) => problems.push({ kind, text });
  let checked = 0;
  const disk = storedFiles(up);
  const where = (f) => `${f.via} ${f.rel ?? f.tag}`;

  // Nothing under a stored name but whole files we sent.
  for (const [rel, sha] of disk) {
    if (!ledger.sent.has(sha)) bad('partial', `${rel}: content that was never sent whole`);
  }
  for (const f of ledger.files) {
    if (f.del === 'answered') {
      // The name itself may have been taken again by a later upload of the same client name.
      if (disk.get(f.rel) === f.sha) bad('undeleted', `${f.rel}: deleted (answered) but back`);
      continue;
    }
    const at = f.rel ? (disk.has(f.rel) ? [f.rel] : [])
      : [...disk.keys()].filter((r) => r.startsWith(`${f.tag}/`) && disk.get(r) === f.sha);
    if (f.del === 'inflight') continue;  // still in flight at the cut: either way
    if (at.length === 0) {
      const elsewhere = [...disk].filter(([, sha]) => sha === f.sha).map(([rel]) => rel);
      bad('lost', `${where(f)}: answered ${ledger.cutAt - f.at} ms before the cut, not on disk` +
        `${elsewhere.length ? ` (its content is at ${elsewhere.join(', ')})` : ''}`);
      continue;
    }
    if (disk.get(at[0]) !== f.sha) { bad('partial', `${where(f)}: other content under the answered name`); continue; }
    checked++;
  }

  // Listed as on disk (the newest 50 only when there are more).
  const r = await rawRequest({ port: app.port, path: '/api/files' });
  if (r.status !== 200) bad('unlisted', `/api/files answered ${r.status}`);
  else {
    const listed = new Set(JSON.parse(r.body).map((x) => `${x.tag}/${x.filename}`));
    if (disk.size <= LISTED_MAX) {
      for (const rel of disk.keys()) if (!listed.has(rel)) bad('unlisted', `${rel}: on disk, not in /api/files`);
    }
    for (const rel of listed) if (!disk.has(rel)) bad('unlisted', `${rel}: listed, not on disk`);
  }

  // Unfinished uploads: at least where HEAD last said, and finishable from there.
  const tusHead = { 'Tus-Resumable': '1.0.0' };
  for (const t of ledger.tus.filter((u) => !u.completed)) {
    const h = await rawRequest({ port: app.port, method: 'HEAD', path: `/tus/${t.id}`, headers: tusHead });
    if (h.status !== 200) {
      const storedSomewhere = [...disk.values()].includes(t.sha);
      if (!(t.finalInFlight && storedSomewhere)) bad('lost', `tus ${t.id}: created (answered), HEAD now ${h.status}`);
      continue;
    }
    const off = Number(h.headers['upload-offset']);
    if (h.headers['x-quorvane-url']) {
      const rel = relOfUrl(h.headers['x-quorvane-url']);
      if (disk.get(rel) !== t.sha) bad('lost', `tus ${t.id}: said complete at ${rel}, not there whole`);
      continue;
    }
    if (!(off >= t.headOffset)) bad('tus-offset', `tus ${t.id}: offset ${off} after the cut, HEAD had said ${t.headOffset}`);
    const rest = t.data.subarray(Math.min(off, t.data.length));
    const p = await rawRequest({ port: app.port, method: 'PATCH', path: `/tus/${t.id}`, body: rest, headers: {
      ...tusHead, 'Upload-Offset': String(off), 'Content-Type': 'application/offset+octet-stream', 'Content-Length': String(rest.length) } });
    const url = p.headers['x-quorvane-url'];
    if (p.status !== 204 || !url) { bad('tus-unfinishable', `tus ${t.id}: PATCH of the rest from ${off} answered ${p.status}: ${p.body.trim()}`); continue; }
    const rel = relOfUrl(url);
    const got = existsSync(join(up, rel)) ? sha256(readFileSync(join(up, rel))) : null;
    if (got !== t.sha) bad('tus-unfinishable', `tus ${t.id}: finished from ${off}, but ${rel} is not what was sent`);
    else checked++;
  }

  // Settings: the last switch answered before the cut, or one still waiting for its answer.
  let keepNames = false;  // no settings file: the default
  if (existsSync(configFile)) {
    let saved;
    try { saved = JSON.parse(readFileSync(configFile, 'utf8')); } catch { bad('settings', `${configFile}: not JSON after the cut`); }
    keepNames = saved?.keepNames === true;
  }
  const allowed = new Set([ledger.keepNames.settled]);
  if (ledger.keepNames.pending !== null) allowed.add(ledger.keepNames.pending);
  if (!allowed.has(keepNames)) bad('settings', `keepNames saved as ${keepNames}, last answered ${ledger.keepNames.settled}`);
  if (ui && !keepNamesFlag) {
    const live = await ui.call('GetKeepNames');
    if (live.ok !== keepNames) bad('settings', `GetKeepNames says ${live.ok}, the file ${keepNames}`);
  }
  return { problems, checked, keepNames, stored: disk.size };
}
