// Raw HTTP over a TCP socket, for request lines and paths that HTTP clients refuse to send.
import net from 'node:net';

// Parses the first response in `buf` (head + Content-Length bytes; headers only when `head`).
// Gives null while incomplete.
export function parseResponse(buf, { head = false } = {}) {
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
  const m = /^HTTP\/1\.[01] (\d{3}) /.exec(lines[0]);
  if (!m) return null;
  const headers = {};
  for (const line of lines.slice(1)) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  const status = Number(m[1]);
  const length = head || status === 304 || status === 204 ? 0 : Number(headers['content-length'] ?? 0);
  if (buf.length < end + 4 + length) return null;
  return { status, headers, body: buf.subarray(end + 4, end + 4 + length), size: end + 4 + length };
}

// Sends `data` (text or bytes) on a new connection and resolves with the first response
// ({status, headers, body: Buffer, closed}) once it is complete, or null when the connection ends
// or `ms` pass without one. With `waitClose`, waits for the server to close as well.
export function exchange(port, data, { ms = 5000, head = false, waitClose = false, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host });
    let buf = Buffer.alloc(0);
    let settled = false;
    let closed = false;
    const finish = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      sock.destroy();
      const r = parseResponse(buf, { head });
      resolve(r ? { ...r, closed, raw: buf } : null);
    };
    const timer = setTimeout(finish, ms);
    sock.on('connect', () => sock.write(data));
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!waitClose && parseResponse(buf, { head })) finish();
    });
    sock.on('end', () => { closed = true; finish(); });
    sock.on('close', () => { closed = true; finish(); });
    sock.on('error', (e) => { if (e.code === 'ECONNRESET') { closed = true; finish(); } else if (!settled) { settled = true; reject(e); } });
  });
}
