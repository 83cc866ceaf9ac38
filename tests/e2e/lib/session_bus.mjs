// A private D-Bus session bus for a test, and a notification-server stand-in on it
// (notification_server.py) that records every notification the program sends.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SOURCE_DIR, waitFor } from './app.mjs';

const PYTHON = '/usr/bin/python3';  // Debian's, with python3-gi

// Reads a child's standard output line by line into `onLine`.
function lines(stream, onLine) {
  let rest = '';
  stream.setEncoding('utf8');
  stream.on('data', (d) => {
    rest += d;
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      onLine(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
    }
  });
}

function stopped(proc) {
  if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
  return new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
}

// A bus of its own (a socket in a fresh folder, nothing to activate). Resolves to {address, stop()}.
export async function startSessionBus() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-bus-'));
  const config = join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const proc = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--nopidfile', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let address = '';
  lines(proc.stdout, (l) => { address ||= l.trim(); });
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error('dbus-daemon exited');
    return address;
  }, 10000, 'the bus address');
  return {
    address,
    async stop() {
      await stopped(proc);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The stand-in on `address`. Resolves to {notes, invoke(id, action), stop()}: `notes` fills with
// one object per Notify call ({id, summary, body, actions, hints, ...}).
export async function startNotificationServer(address) {
  const proc = spawn(PYTHON, [join(SOURCE_DIR ?? '.', 'tests', 'e2e', 'lib', 'notification_server.py')],
    { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  let ready = false;
  const notes = [];
  lines(proc.stdout, (l) => {
    const record = JSON.parse(l);
    if (record.ready) ready = true;
    else notes.push(record);
  });
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`the notification stand-in exited: ${err}`);
    return ready;
  }, 10000, 'the notification stand-in');
  return {
    notes,
    invoke(id, action) { proc.stdin.write(`invoke ${id} ${action}\n`); },
    stop: () => stopped(proc),
  };
}

// The StatusNotifierWatcher stand-in on `address` (sni_watcher.py), which also reads the items and
// drives their menus as a panel would. Resolves to {registered, signals, ask(verb, arg), stop(),
// exited}: `registered` fills with {registered, sender} per item, `signals` with {signal, path, args};
// ask() resolves to the answer (and rejects with the error of a failed call).
export async function startSniWatcher(address) {
  const proc = spawn(PYTHON, [join(SOURCE_DIR ?? '.', 'tests', 'e2e', 'lib', 'sni_watcher.py')],
    { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  let ready = false;
  const registered = [];
  const signals = [];
  const waiting = new Map();
  let asked = 0;
  lines(proc.stdout, (l) => {
    const record = JSON.parse(l);
    if (record.ready) ready = true;
    else if (record.registered) registered.push(record);
    else if (record.signal) signals.push(record);
    else if ('reply' in record) {
      const w = waiting.get(record.reply);
      waiting.delete(record.reply);
      if (record.error) w?.reject(new Error(record.error));
      else w?.resolve(record);
    }
  });
  const exited = new Promise((r) => proc.on('exit', r));
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`the watcher stand-in exited: ${err}`);
    return ready;
  }, 10000, 'the watcher stand-in');
  return {
    registered,
    signals,
    ask(verb, arg = '') {
      const n = ++asked;
      const answer = new Promise((resolve, reject) => waiting.set(n, { resolve, reject }));
      proc.stdin.write(`${n} ${verb} ${arg}\n`);
      return Promise.race([answer, exited.then(() => { throw new Error(`the watcher stand-in exited: ${err}`); }),
        new Promise((_, reject) => setTimeout(() => reject(new Error(`no answer to ${verb}`)), 15000).unref())]);
    },
    stop: () => stopped(proc),
  };
}
