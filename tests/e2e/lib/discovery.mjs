// Discovery probes over real UDP sockets, and the reply the program should send back.
import dgram from 'node:dgram';
import os from 'node:os';

export const PROBE = 'QUORVANE_DISCOVER';
export const DISCOVERY_PORT = 5001;

// The program's JSON string form: <, > and & escaped, U+2028/U+2029 escaped.
export function jsonString(s) {
  return JSON.stringify(s).replace(/[<>&\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

// The device name the program advertises: the trimmed host name or its fallback.
export function expectedName() {
  return os.hostname().trim() || 'Quorvane电脑';
}

// The exact reply text for an advertised host ('' when there is none) and HTTP port.
export function expectedReply(port, host = '') {
  return `{"name":${jsonString(expectedName())},"url":${jsonString(`http://${host}:${port}`)}}`;
}

// Sends `payload` (text or Buffer) from a fresh socket on 127.0.0.1 to the discovery port and
// collects every reply that arrives within `ms` (after the first reply, `settleMs` more).
export async function probe(payload, { ms = 800, settleMs = 300, host = '127.0.0.1', count = 1 } = {}) {
  const sock = dgram.createSocket('udp4');
  const replies = [];
  await new Promise((resolve, reject) => {
    sock.once('error', reject);
    sock.bind(0, host, resolve);
  });
  const done = new Promise((resolve) => {
    let timer = setTimeout(resolve, ms);
    sock.on('message', (msg, rinfo) => {
      replies.push({ text: msg.toString('utf8'), bytes: msg, from: rinfo });
      clearTimeout(timer);
      timer = setTimeout(resolve, settleMs);
    });
  });
  const buf = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  for (let i = 0; i < count; i++) {
    await new Promise((resolve, reject) => sock.send(buf, DISCOVERY_PORT, host, (e) => (e ? reject(e) : resolve())));
  }
  await done;
  const port = sock.address().port;
  sock.close();
  return { replies, port };
}
