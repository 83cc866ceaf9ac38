#pragma once
// The thumbnail service's state: the cache on disk, the pool that makes the pictures (2 at a time,
// a capped queue), and the sandboxed decoder helpers (thumbs/decoder_helpers.hpp), started by the
// first job that needs one. A file that fails or is refused is remembered in the cache.

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/job_pool.hpp"
#include "core/log.hpp"
#include "core/media_kind.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "thumbs/thumb_cache.hpp"
#include "thumbs/thumbnailer.hpp"

namespace qv {

// What a name's extension says the file is: a picture, a video, or neither (no thumbnail).
std::optional<ThumbSource> thumbSourceOf(std::string_view fileName);
// HEIC, HEIF and AVIF: pictures the pages' browsers may not draw from the file itself.
bool needsThumbToShow(std::string_view fileName);
// Up to this size the pages draw a picture from the file itself, as they always did; phone photos
// (2–6 MB and more) go through thumbnails.
inline constexpr std::int64_t kThumbWorthBytes = 1024 * 1024;

class Thumbs {
 public:
  struct Limits {
    std::size_t jobs = 2;    // made at the same time
    std::size_t queue = 32;  // waiting beyond those
    std::uint64_t cacheBytes = std::uint64_t{512} << 20;
  };
  // The cache folder and its limit may be set by the environment (tests): QV_THUMB_CACHE_BYTES.
  Thumbs() : Thumbs(defaultThumbCacheDir(), limitsFromEnvironment()) {}
  Thumbs(std::string cacheDir, Limits limits);
  ~Thumbs() { stop(); }
  Thumbs(const Thumbs&) = delete;
  Thumbs& operator=(const Thumbs&) = delete;

  enum class Fault { none, noThumbnail, busy };
  struct Cached {
    std::string name;  // in cacheDir()
    Fault fault = Fault::none;
  };
  // The cached picture of the open regular file `file` at `width` (one of kThumbWidths), made now
  // if needed while the caller waits; `kind` is what its name says. noThumbnail: no decoder, or the
  // file does not decode or is refused; busy: the queue is full.
  Cached get(const UniqueFd& file, const struct stat& st, MediaKind kind, int width, Log& log);
  // Queues the making of `width` for a file just received, behind every waited-for job; does
  // nothing when the queue is full.
  void makeAhead(UniqueFd file, MediaKind kind, int width, Log& log);

  const std::string& cacheDir() const { return cache_.dir(); }
  // Drops queued work and joins the workers (the App, at shutdown).
  void stop() { pool_.stop(); }

 private:
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Cached result;
  };
  static Limits limitsFromEnvironment();
  // The decoder helpers, found beside the program by the first job; looked for once.
  Thumbnailer* thumbnailer(Log& log);
  // Runs on a worker: decode, store, and the answer for everyone waiting on `key`.
  Cached make(int fd, MediaKind kind, int width, const std::string& key, Log& log);
  std::shared_ptr<Pending> enqueue(UniqueFd file, MediaKind kind, int width, const std::string& key,
                                   JobPool::Priority priority, Log& log);

  ThumbCache cache_;
  std::mutex mutex_;  // the helpers' start and the jobs in flight
  // Held while a preview of kLargeWidth or more is decoded: such a picture decodes at or near full
  // scale, tens of MiB each, so two of them at once would double the helpers' peak.
  std::mutex largeDecode_;
  bool looked_ = false;
  bool unavailableSaid_ = false;
  std::unique_ptr<Thumbnailer> decoders_;
  std::map<std::string, std::shared_ptr<Pending>> inFlight_;
  JobPool pool_;  // last: its workers stop before the rest goes away
};

}  // namespace qv
