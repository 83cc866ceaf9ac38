#pragma once
// Makes changes to a folder's entries (a link, a rename, an unlink, a new folder) survive a power
// cut before an answer says they happened. The data of a file is synced by its writer; its name
// lives in the folder, which reaches the disk only with the next journal commit unless the folder
// itself is synced.
//
// Group commit: callers that changed the same folder at about the same time share one fsync. A
// caller waits for a sync that started after it called, never for one already running, since that
// one may have been issued before the caller's change.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/result.hpp"

namespace qv {

// fsync of the folder `dir` (any descriptor of it, O_PATH too); for the rare changes that need no
// group (the settings file, a folder made at start).
Status syncFolder(int dir);

class FolderSync {
 public:
  // How one folder is synced: 0 or an errno. Tests put a stand-in here.
  using SyncFn = std::function<int(int dir)>;

  FolderSync();
  explicit FolderSync(SyncFn sync) : sync_(std::move(sync)) {}

  // Returns once a sync of `dir` that started after this call has finished; its failure is the
  // caller's failure.
  Status sync(int dir);

  // The entry of the folder `child` inside `parent` is on disk: `parent` is synced the first time
  // a folder is seen in this run (a new tag folder, or one made by another request that has not
  // synced yet), then never again for it.
  Status syncEntry(int parent, int child);

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct Folder {
    std::uint64_t started = 0;   // syncs begun so far
    std::uint64_t finished = 0;  // the last sync that ended
    std::uint64_t failedAt = 0;  // the last sync that failed (0: none)
    int failure = 0;             // its errno
    bool running = false;
    int users = 0;  // callers inside sync() for this folder
  };

  SyncFn sync_;
  std::mutex mu_;
  std::condition_variable done_;
  std::map<Key, Folder> folders_;  // only while someone waits on them
  std::set<Key> durable_;          // folders whose own entry is known to be on disk
};

}  // namespace qv
