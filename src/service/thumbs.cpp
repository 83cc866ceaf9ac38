/*
 * Answers thumbnail requests from a cache keyed by the file's stat data and the width, and decodes
 * on a low-priority job pool what the cache lacks. get() waits for its result, while makeAhead()
 * queues the same work and returns. Both go through enqueue(), where requests for one key share a
 * single Pending, and the job runs make(), which decodes and stores the picture. mutex_ guards
 * inFlight_ and the decoders, and each Pending has its own mutex for its result.
 */
#include "service/thumbs.hpp"

#include <fcntl.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "core/text.hpp"
#include "files/file_record.hpp"
#include "files/naming.hpp"

namespace qv {

namespace {

// Pictures the decoders read; anything else gets no thumbnail without a try.
constexpr std::array<std::string_view, 13> kPictureExts = {".jpg",  ".jpeg", ".jpe",  ".png",  ".gif",
                                                           ".webp", ".heic", ".heif", ".avif", ".bmp",
                                                           ".tif",  ".tiff", ".jfif"};

// Decoding is CPU work that may wait: uploads and every other request go first.
constexpr int kWorkerNiceness = 19;
// Previews this wide decode a 12 MP photo at full or half scale (see largeDecode_).
constexpr int kLargeWidth = 1280;

}  // namespace

std::optional<ThumbSource> thumbSourceOf(std::string_view fileName) {
  const std::string ext = text::asciiLower(extensionOf(fileName));
  if (isVideoExt(ext)) return ThumbSource::video;
  for (const std::string_view e : kPictureExts) {
    if (ext == e) return ThumbSource::image;
  }
  return std::nullopt;
}

bool needsThumbToShow(std::string_view fileName) {
  const std::string ext = text::asciiLower(extensionOf(fileName));
  return ext == ".heic" || ext == ".heif" || ext == ".avif";
}

Thumbs::Thumbs(std::string cacheDir, Limits limits)
    : cache_(std::move(cacheDir), limits.cacheBytes), pool_(limits.jobs, limits.queue, kWorkerNiceness) {}

Thumbs::Limits Thumbs::limitsFromEnvironment() {
  Limits limits;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, at construction
  if (const char* e = std::getenv("QV_THUMB_CACHE_BYTES")) {
    std::uint64_t v = 0;
    const std::string_view s(e);
    // Zero, text that does not begin with a digit, and a number too large for 64 bits leave the
    // default limit in place.
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v > 0) limits.cacheBytes = v;
  }
  return limits;
}

Thumbnailer* Thumbs::thumbnailer(ThumbSource source, Log& log) {
  const std::scoped_lock lock(mutex_);
  Decoder& decoder = source == ThumbSource::video ? videos_ : pictures_;
  // One load attempt per decoder kind: after a failure maker stays empty, so later calls return
  // null at once without logging again.
  if (decoder.tried) return decoder.maker.get();
  decoder.tried = true;
  const char* name = source == ThumbSource::video ? kVideoThumbnailerModule : kPictureThumbnailerModule;
  Result<Module> module = Module::load(name);
  if (!module) {
    log.printf("缩略图不可用: {}", module.error().message);
    return nullptr;
  }
  Result<ThumbnailerFactory*> create = module->function<ThumbnailerFactory>(kThumbnailerFactory);
  if (!create) {
    log.printf("缩略图不可用: {}", create.error().message);
    return nullptr;
  }
  decoder.maker.reset((*create)());
  if (!decoder.maker) {
    log.printf("缩略图不可用: {}", "the decoders did not start");
    return nullptr;
  }
  // The maker's code lives in the module, so the module has to stay loaded as long as the maker is
  // used.
  decoder.module = std::move(module).value();
  return decoder.maker.get();
}

Thumbs::Cached Thumbs::make(int fd, ThumbSource source, int width, const std::string& key, Log& log) {
  Thumbnailer* maker = thumbnailer(source, log);
  if (maker == nullptr) return {{}, Fault::noThumbnail};
  std::unique_lock large(largeDecode_, std::defer_lock);
  // Wide decodes run one at a time: a width of 1280 waits for another wide one, while 1279 goes
  // straight ahead.
  if (width >= kLargeWidth) large.lock();
  Result<Thumbnail> made = maker->make(fd, width, source);
  if (large) large.unlock();
  if (!made) {
    // Only a failed decode is remembered as a failure; an unavailable decoder or a failed store is
    // not, so a later request tries again.
    cache_.storeFailure(key);
    return {{}, Fault::noThumbnail};
  }
  Result<std::string> stored = cache_.store(key, *made);
  if (!stored) {
    log.printf("缩略图无法保存: {}", stored.error().message);
    return {{}, Fault::noThumbnail};
  }
  return {*stored, Fault::none};
}

std::shared_ptr<Thumbs::Pending> Thumbs::enqueue(UniqueFd file, ThumbSource source, int width,
                                                 const std::string& key, JobPool::Priority priority,
                                                 Log& log) {
  // Held across submit() and emplace(): the job needs this mutex to erase its key, so it cannot do
  // so before the entry exists.
  const std::scoped_lock lock(mutex_);
  // One decode per picture, however many ask for it at once.
  if (auto it = inFlight_.find(key); it != inFlight_.end()) return it->second;
  auto pending = std::make_shared<Pending>();
  auto owned = std::make_shared<UniqueFd>(std::move(file));
  const bool queued = pool_.submit(
      [this, pending, owned, source, width, key, &log](bool dropped) {
        Cached result = dropped ? Cached{{}, Fault::busy} : make(owned->get(), source, width, key, log);
        {
          // On success make() has already stored the picture, so a request arriving after the
          // erase can find it in the cache instead of decoding again.
          const std::scoped_lock done(mutex_);
          inFlight_.erase(key);
        }
        const std::scoped_lock lock(pending->mutex);
        pending->result = std::move(result);
        pending->finished = true;
        pending->done.notify_all();
      },
      priority);
  if (!queued) return nullptr;
  inFlight_.emplace(key, pending);
  return pending;
}

Thumbs::Cached Thumbs::get(const UniqueFd& file, const struct stat& st, ThumbSource source, int width,
                           Log& log) {
  const std::string key = thumbKey(st, width);
  bool failed = false;
  if (std::optional<std::string> name = cache_.find(key, failed)) return {*name, Fault::none};
  if (failed) return {{}, Fault::noThumbnail};
  // enqueue() takes ownership of a descriptor, but the caller keeps this one, so the job gets a
  // duplicate.
  UniqueFd copy(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return {{}, Fault::busy};
  std::shared_ptr<Pending> pending =
      enqueue(std::move(copy), source, width, key, JobPool::Priority::waitedFor, log);
  if (!pending) return {{}, Fault::busy};
  std::unique_lock lock(pending->mutex);
  pending->done.wait(lock, [&] { return pending->finished; });
  return pending->result;
}

// The job can run after this returns, so log must outlive it. A picture already cached, or known
// to fail, is not queued.
void Thumbs::makeAhead(UniqueFd file, ThumbSource source, int width, Log& log) {
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return;
  const std::string key = thumbKey(st, width);
  bool failed = false;
  if (cache_.find(key, failed) || failed) return;
  (void)enqueue(std::move(file), source, width, key, JobPool::Priority::ahead, log);
}

}  // namespace qv
