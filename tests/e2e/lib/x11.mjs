// A private X server for window tests (Xvfb), and the window manager's close request: the
// WM_DELETE_WINDOW message that a desktop sends when the user clicks the close button.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { sleep } from './app.mjs';
import { encodePng } from './png.mjs';

// Starts Xvfb on a free display. Resolves to {display: ':N', number, stop()}.
//
// Each test file runs in a network namespace of its own, where the X server's abstract socket is
// private but /tmp/.X11-unix is shared. When Xvfb searches for a display itself (-displayfd), it
// takes one whose abstract socket is free in its own namespace before it takes the lock file, and
// so replaces the socket file of another namespace's server. A display named on the command line,
// without -displayfd, is locked first: a taken one is refused, and the next number is tried.
export async function startXvfb({ width = 1600, height = 1000 } = {}) {
  for (let number = 0; number < 64; number++) {
    const server = await tryXvfb(number, width, height);
    if (server) return server;
  }
  throw new Error('Xvfb: no free display in :0..:63');
}

// The server on display `number` once it takes connections, or null when that display is taken.
async function tryXvfb(number, width, height) {
  const proc = spawn('Xvfb', [`:${number}`, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const server = {
    display: `:${number}`,
    number,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
  for (const end = Date.now() + 30000; Date.now() < end;) {
    if (proc.exitCode !== null) {
      if (/already active|server already running/.test(err)) return null;
      throw new Error(`Xvfb exited (${proc.exitCode}): ${err}`);
    }
    if (lockHolder(number) === proc.pid && await accepts(`/tmp/.X11-unix/X${number}`)) return server;
    await sleep(20);
  }
  await server.stop();
  throw new Error(`Xvfb did not start on :${number}: ${err}`);
}

// The process id in a display's lock file, if there is one.
function lockHolder(number) {
  try {
    return Number.parseInt(readFileSync(`/tmp/.X${number}-lock`, 'latin1').trim(), 10);
  } catch {
    return null;
  }
}

function accepts(path) {
  return new Promise((resolve) => {
    const socket = net.connect(path);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

export function hasProgram(name) {
  try {
    execFileSync('sh', ['-c', 'command -v "$1"', 'sh', name], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Talks just enough of the X11 protocol to send one ClientMessage; no library needed.
class XConnection {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.wanted = null;
    socket.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.pump(); });
  }

  static open(number) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(`/tmp/.X11-unix/X${number}`);
      socket.once('error', reject);
      socket.once('connect', async () => {
        const x = new XConnection(socket);
        // Set-up: little-endian, protocol 11.0, no authorisation (a private Xvfb).
        const setup = Buffer.alloc(12);
        setup[0] = 0x6c;
        setup.writeUInt16LE(11, 2);
        socket.write(setup);
        const head = await x.read(8);
        if (head[0] !== 1) { socket.destroy(); reject(new Error('X server refused the connection')); return; }
        await x.read(head.readUInt16LE(6) * 4);
        resolve(x);
      });
    });
  }

  read(n) {
    return new Promise((resolve) => { this.wanted = { n, resolve }; this.pump(); });
  }

  pump() {
    if (this.wanted && this.buf.length >= this.wanted.n) {
      const { n, resolve } = this.wanted;
      this.wanted = null;
      const out = this.buf.subarray(0, n);
      this.buf = this.buf.subarray(n);
      resolve(out);
    }
  }

  // A 32-byte reply; an error packet (first byte 0) becomes an exception.
  async reply() {
    const r = await this.read(32);
    if (r[0] === 0) throw new Error(`X error ${r[1]}`);
    return r;
  }

  async internAtom(name) {
    const nameBytes = Buffer.from(name, 'latin1');
    const pad = (4 - (nameBytes.length % 4)) % 4;
    const req = Buffer.alloc(8 + nameBytes.length + pad);
    req[0] = 16; // InternAtom
    req.writeUInt16LE(req.length / 4, 2);
    req.writeUInt16LE(nameBytes.length, 4);
    nameBytes.copy(req, 8);
    this.socket.write(req);
    return (await this.reply()).readUInt32LE(8);
  }

  sendClientMessage(window, type, data) {
    const req = Buffer.alloc(44);
    req[0] = 25; // SendEvent, no propagation, empty mask: goes to the window's own client
    req.writeUInt16LE(11, 2);
    req.writeUInt32LE(window, 4);
    req.writeUInt32LE(0, 8);
    req[12] = 33; // ClientMessage
    req[13] = 32; // format
    req.writeUInt32LE(window, 16);
    req.writeUInt32LE(type, 20);
    data.forEach((v, i) => req.writeUInt32LE(v, 24 + 4 * i));
    this.socket.write(req);
  }

  // A round trip (GetInputFocus): every earlier request has been handled once it answers.
  async sync() {
    const req = Buffer.alloc(4);
    req[0] = 43;
    req.writeUInt16LE(1, 2);
    this.socket.write(req);
    await this.reply();
  }

  close() { this.socket.destroy(); }
}

// Asks the window to close the way a window manager does for the close button.
export async function requestClose(displayNumber, window) {
  const x = await XConnection.open(displayNumber);
  try {
    const protocols = await x.internAtom('WM_PROTOCOLS');
    const deleteWindow = await x.internAtom('WM_DELETE_WINDOW');
    x.sendClientMessage(window, protocols, [deleteWindow, 0, 0, 0, 0]);
    await x.sync();
  } finally {
    x.close();
  }
}

// A picture of one window (or the whole screen, window 'root') through xwd: {width, height,
// pixel(x, y) -> [r, g, b]}. Pixels are decoded on demand: a test looks at a few of them.
export function capture(display, window = 'root') {
  const args = ['-silent', ...(window === 'root' ? ['-root'] : ['-id', String(window)])];
  const buf = execFileSync('xwd', args, { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  const h = (i) => buf.readUInt32BE(i * 4);
  const [headerSize, format, width, height, byteOrder, bitsPerPixel, bytesPerLine] = [h(0), h(2), h(4), h(5), h(7), h(11), h(12)];
  const masks = [h(14), h(15), h(16)];
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) throw new Error(`unexpected xwd picture (format ${format}, ${bitsPerPixel} bits)`);
  const shifts = masks.map((m) => { let s = 0; while (m && !((m >>> s) & 1)) s++; return s; });
  const data = headerSize + h(19) * 12;
  return {
    width,
    height,
    pixel(x, y) {
      const at = data + y * bytesPerLine + x * (bitsPerPixel / 8);
      const v = bitsPerPixel === 32
        ? (byteOrder === 0 ? buf.readUInt32LE(at) : buf.readUInt32BE(at))
        : (byteOrder === 0 ? buf.readUIntLE(at, 3) : buf.readUIntBE(at, 3));
      return masks.map((m, i) => ((v & m) >>> shifts[i]) & 0xff);
    },
  };
}

// A captured picture as PNG bytes.
export const toPng = encodePng;
