// Helpers for tests that put load and faults on the real binary: uploads, listings, snapshots of
// folders, open descriptors of the server.
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { join, relative } from 'node:path';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { sleep } from './app.mjs';

export const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

// One upload through fetch + FormData; resolves {status, text, json}.
export async function upload(base, { tag, name = 'f.bin', data }) {
  const fd = new FormData();
  if (tag !== undefined) fd.append('tag', tag);
  fd.append('file', new Blob([data]), name);
  const res = await fetch(`${base}/upload`, { method: 'POST', body: fd });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch {}
  return { status: res.status, text, json };
}

// The same upload sent by a curl process, which reads `data` from its standard input before it
// connects. Many large bodies at once keep a Node client's event loop busy for seconds at a time,
// and a connection that then sends no request for 10 s is rightly closed by the server; curl
// processes send at once, as phones do.
export function curlUpload(base, { tag, name = 'f.bin', data }) {
  return new Promise((resolve, reject) => {
    const args = ['-sS', '--max-time', '300', '-o', '-', '-w', '\n%{http_code}'];
    if (tag !== undefined) args.push('--form-string', `tag=${tag}`);
    args.push('-F', `file=@-;filename=${name}`, `${base}/upload`);
    const proc = spawn('curl', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    proc.stdout.on('data', (d) => out.push(d));
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdin.on('error', () => {});  // curl's own exit status tells what went wrong
    proc.on('error', reject);
    proc.on('close', (code) => {
      if (code !== 0) {
        reject(new Error(`curl exited with ${code}: ${err.trim()}`));
        return;
      }
      const all = Buffer.concat(out).toString('utf8');
      const cut = all.lastIndexOf('\n');
      const text = all.slice(0, cut);
      let json = null;
      try { json = JSON.parse(text); } catch {}
      resolve({ status: Number(all.slice(cut + 1)), text, json });
    });
    proc.stdin.end(data);
  });
}

export async function listFiles(base) {
  const res = await fetch(`${base}/api/files`);
  return res.json();
}

// The multipart head and tail around one file part, for hand-made bodies.
export function formParts(boundary, name = 'f.bin') {
  return {
    head: Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n'),
    tail: Buffer.from(`\r\n--${boundary}--\r\n`),
  };
}

// Opens a connection and resolves with the socket once connected. `from`: the local address to
// connect from (every 127/8 address is this host, and the server counts each as a peer of its own).
export function connect(port, host = '127.0.0.1', from = undefined) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host, localAddress: from });
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

// Every entry below `dir` as "relative path:type:size" (files) or "relative path:dir", sorted.
export function snapshot(dir, skip = () => false) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const rel = relative(dir, p);
      if (skip(rel)) continue;
      const st = lstatSync(p);
      if (st.isDirectory()) {
        out.push(`${rel}:dir`);
        walk(p);
      } else {
        out.push(`${rel}:${st.isFile() ? 'file' : 'other'}:${st.size}`);
      }
    }
  };
  if (existsSync(dir)) walk(dir);
  return out.sort();
}

// Regular files below `dir` (relative paths), leaving out the log.
export function storedFiles(dir, logName) {
  return snapshot(dir).filter((e) => e.includes(':file:') && !e.startsWith(`${logName}:`))
    .map((e) => e.slice(0, e.indexOf(':file:'))).sort();
}

// The server's descriptor count once it has settled after start-up (the same for a second; at
// most 10 s): a listener or a start-up connection may open or close a moment after /health answers.
export async function settledFdCount(pid) {
  let last = openFds(pid).length;
  let steadySince = Date.now();
  for (const end = Date.now() + 10000; Date.now() < end && Date.now() - steadySince < 1000;) {
    await sleep(100);
    const n = openFds(pid).length;
    if (n !== last) {
      last = n;
      steadySince = Date.now();
    }
  }
  return last;
}

// The server's open descriptors, as link targets.
export function openFds(pid) {
  const dir = `/proc/${pid}/fd`;
  const out = [];
  for (const fd of readdirSync(dir)) {
    try { out.push(readlinkSync(join(dir, fd))); } catch {}
  }
  return out;
}

export const fileOf = (dir, url) => readFileSync(join(dir, url.replace(/^\/files\//, '')));
