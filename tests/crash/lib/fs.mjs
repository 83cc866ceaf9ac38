// A file system on a loop device that can be cut like a power cut: FS_IOC_SHUTDOWN without a log
// flush (what reached the device survives, nothing else), then detached, attached and mounted again.
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

// Sparse; large enough that the program's 512 MiB free-space floor leaves room for a point's files.
const IMAGE_BYTES = 2 * 1024 ** 3;

// Runs a command (argument vector, never a shell) with a time limit; throws with its output on failure.
export function run(cmd, args, { timeout = 30000, allowFail = false } = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout, stdio: ['ignore', 'pipe', 'pipe'] });
  const ok = r.status === 0 && !r.error;
  if (!ok && !allowFail) {
    const why = r.error ? r.error.message : `status ${r.status ?? r.signal}`;
    throw new Error(`${cmd} ${args.join(' ')}: ${why}: ${(r.stderr || r.stdout || '').trim()}`);
  }
  return { ok, stdout: r.stdout ?? '', stderr: r.stderr ?? '' };
}

const sleepSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// umount may find the file system busy for a moment after the last process using it died.
function umount(dir) {
  for (let i = 0; i < 50; i++) {
    if (run('umount', [dir], { allowFail: true }).ok) return;
    sleepSync(100);
  }
  run('umount', ['-l', dir]);
}

export class CutFs {
  constructor(type, work) {
    this.type = type;
    this.image = join(work, `${type}.img`);
    this.mount = join(work, `mnt-${type}`);
    this.loop = '';
    this.mounted = false;
  }

  make() {
    this.unmount();
    rmSync(this.image, { force: true });
    run('truncate', ['-s', String(IMAGE_BYTES), this.image]);
    if (this.type === 'ext4') run('mkfs.ext4', ['-q', '-F', this.image]);
    else run('mkfs.xfs', ['-q', '-f', this.image]);
    mkdirSync(this.mount, { recursive: true });
    this.attach();
  }

  // A fresh loop device each time: nothing cached for the old one is read back.
  attach() {
    this.loop = run('losetup', ['-f', '--show', this.image]).stdout.trim();
    const m = run('mount', [this.loop, this.mount], { allowFail: true });
    if (!m.ok) {
      const failure = `mount ${this.type}: ${m.stderr.trim()}`;
      this.detach();
      throw new Error(failure);
    }
    this.mounted = true;
  }

  detach() {
    if (this.loop) run('losetup', ['-d', this.loop], { allowFail: true });
    this.loop = '';
  }

  unmount() {
    if (this.mounted) umount(this.mount);
    this.mounted = false;
    this.detach();
  }

  // The cut: no more writes reach the device, the log is not flushed. Throws when the kernel refuses.
  shutdown() {
    run('xfs_io', ['-x', '-c', 'shutdown', this.mount], { timeout: 10000 });
  }

  // What the next boot would find: the journal replayed by the mount.
  remount() {
    this.unmount();
    this.attach();
  }

  // Makes everything so far durable: the state a point starts from must not be rolled back by its cut.
  sync() {
    run('sync', ['-f', this.mount]);
  }

  destroy() {
    try { this.unmount(); } catch (e) { console.error(`crash: cleanup of ${this.type}: ${e.message}`); }
    rmSync(this.image, { force: true });
  }
}
