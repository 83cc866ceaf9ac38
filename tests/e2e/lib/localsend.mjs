// A LocalSend sender, written from the public protocol document (v2.1): multicast announcements,
// the register call, prepare-upload, upload and cancel over HTTPS (any certificate accepted, as the
// apps do with self-signed ones) or plain HTTP.
import dgram from 'node:dgram';
import http from 'node:http';
import https from 'node:https';
import { createHash, randomBytes } from 'node:crypto';

export const LS_PORT = 53317;
export const LS_GROUP = '224.0.0.167';

export function senderInfo(alias, { protocol = 'https', fingerprint = randomBytes(16).toString('hex'), announce } = {}) {
  const info = {
    alias, version: '2.1', deviceModel: 'Pixel', deviceType: 'mobile', fingerprint,
    port: LS_PORT, protocol, download: false,
  };
  if (announce !== undefined) info.announce = announce;
  return info;
}

// One request; resolves {status, body (text), headers}. `localAddress` picks the sender's address.
export function lsRequest({ proto = 'https', host, port = LS_PORT, method = 'POST', path, body, localAddress, timeout = 15000 }) {
  const mod = proto === 'https' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request({
      host, port, method, path, localAddress, agent: false, rejectUnauthorized: false, timeout,
      headers: body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// POST prepare-upload for `files` ({id: Buffer}); gives the reply with the parsed JSON as `json`.
export async function prepare(opts, alias, files, { pin, sha = false } = {}) {
  const meta = {};
  for (const [id, data] of Object.entries(files)) {
    meta[id] = { id, fileName: `${id}.bin`, size: data.length, fileType: 'application/octet-stream', preview: null };
    if (sha) meta[id].sha256 = createHash('sha256').update(data).digest('hex');
  }
  const q = pin === undefined ? '' : `?pin=${encodeURIComponent(pin)}`;
  const r = await lsRequest({ ...opts, path: `/api/localsend/v2/prepare-upload${q}`,
    body: JSON.stringify({ info: senderInfo(alias), files: meta }) });
  r.json = r.status === 200 ? JSON.parse(r.body) : null;
  return r;
}

export function uploadPath(sessionId, fileId, token) {
  return `/api/localsend/v2/upload?sessionId=${encodeURIComponent(sessionId)}&fileId=${encodeURIComponent(fileId)}&token=${encodeURIComponent(token)}`;
}

// A UDP socket on the LocalSend port, joined to the group on `iface` (an address of this side);
// collects every datagram as {json, address}.
export async function groupListener(iface) {
  const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  const messages = [];
  sock.on('message', (m, r) => {
    try { messages.push({ json: JSON.parse(m.toString('utf8')), address: r.address }); } catch {}
  });
  await new Promise((resolve, reject) => { sock.once('error', reject); sock.bind(LS_PORT, resolve); });
  sock.addMembership(LS_GROUP, iface);
  return { sock, messages, close: () => sock.close() };
}

// Sends one announcement to the group from `from` (an address of this side).
export async function announce(from, info) {
  const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  await new Promise((resolve, reject) => { sock.once('error', reject); sock.bind(0, from, resolve); });
  sock.setMulticastInterface(from);
  await new Promise((resolve, reject) => sock.send(JSON.stringify(info), LS_PORT, LS_GROUP, (e) => (e ? reject(e) : resolve())));
  sock.close();
}
