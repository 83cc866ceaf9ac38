#include "core/folder_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.hpp"

namespace qv {

namespace {

// Folders are often held as O_PATH descriptors, which fsync refuses: a readable one is opened.
int fsyncFolder(int dir) {
  const UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return errno;
  return ::fsync(readable.get()) == 0 ? 0 : errno;
}

// Enough to remember every tag folder of a large library; past it the set starts again, which
// costs one more sync per folder.
constexpr std::size_t kDurableLimit = 4096;

}  // namespace

Status syncFolder(int dir) {
  if (const int err = fsyncFolder(dir); err != 0) return Error::fromErrno("fsync folder", err);
  return {};
}

FolderSync::FolderSync() : sync_(fsyncFolder) {}

Status FolderSync::sync(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return Error::fromErrno("fsync folder", errno);
  const Key key{st.st_dev, st.st_ino};

  std::unique_lock lock(mu_);
  Folder& f = folders_[key];  // std::map: the reference stays valid while others are added
  ++f.users;
  // Every sync numbered up to `started` may have begun before this call; the next one has not.
  const std::uint64_t needed = f.started + 1;
  while (f.finished < needed) {
    if (f.running) {
      done_.wait(lock);
      continue;
    }
    f.running = true;
    const std::uint64_t mine = ++f.started;
    lock.unlock();
    const int err = sync_(dir);
    lock.lock();
    f.running = false;
    f.finished = mine;
    if (err != 0) {
      f.failedAt = mine;
      f.failure = err;
    }
    done_.notify_all();
  }
  // Syncs of one folder run one after another, so every one from `needed` on started after this
  // call; if any of them failed, this change may not be on disk.
  const bool failed = f.failedAt >= needed;
  const int err = f.failure;
  if (--f.users == 0 && !f.running) folders_.erase(key);
  if (failed) return Error::fromErrno("fsync folder", err);
  return {};
}

Status FolderSync::syncEntry(int parent, int child) {
  struct stat st {};
  if (::fstat(child, &st) != 0) return Error::fromErrno("fsync folder", errno);
  const Key key{st.st_dev, st.st_ino};
  {
    const std::lock_guard lock(mu_);
    if (durable_.contains(key)) return {};
  }
  if (Status synced = sync(parent); !synced) return synced;
  const std::lock_guard lock(mu_);
  if (durable_.size() >= kDurableLimit) durable_.clear();
  durable_.insert(key);
  return {};
}

}  // namespace qv
