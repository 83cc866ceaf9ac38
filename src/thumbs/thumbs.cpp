#include "thumbs/thumbs.hpp"

#include <fcntl.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "core/module.hpp"
#include "thumbs/decoder_helpers.hpp"

namespace qv {

namespace {

// Decoding is CPU work that may wait: uploads and every other request go first.
constexpr int kWorkerNiceness = 19;
// Previews this wide decode a 12 MP photo at full or half scale (see largeDecode_).
constexpr int kLargeWidth = 1280;

}  // namespace

std::optional<ThumbSource> thumbSourceOf(std::string_view fileName) {
  const std::optional<MediaKind> kind = mediaKindOfName(fileName);
  if (!kind) return std::nullopt;
  return isVideoKind(*kind) ? ThumbSource::video : ThumbSource::image;
}

bool needsThumbToShow(std::string_view fileName) {
  return mediaKindOfName(fileName) == MediaKind::heif;
}

Thumbs::Thumbs(std::string cacheDir, Limits limits)
    : cache_(std::move(cacheDir), limits.cacheBytes), pool_(limits.jobs, limits.queue, kWorkerNiceness) {}

Thumbs::Limits Thumbs::limitsFromEnvironment() {
  Limits limits;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, at construction
  if (const char* e = std::getenv("QV_THUMB_CACHE_BYTES")) {
    std::uint64_t v = 0;
    const std::string_view s(e);
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v > 0) limits.cacheBytes = v;
  }
  return limits;
}

Thumbnailer* Thumbs::thumbnailer(Log& log) {
  const std::scoped_lock lock(mutex_);
  if (looked_) return decoders_.get();
  looked_ = true;
  Result<std::string> helper = findBesideProgram(kDecodeHelper);
  if (!helper) {
    log.printf("缩略图不可用: {}", helper.error().message);
    return nullptr;
  }
  decoders_ = std::make_unique<DecoderHelpers>(std::move(helper).value(), DecoderHelpers::Limits{});
  return decoders_.get();
}

Thumbs::Cached Thumbs::make(int fd, MediaKind kind, int width, const std::string& key, Log& log) {
  Thumbnailer* maker = thumbnailer(log);
  if (maker == nullptr) return {{}, Fault::noThumbnail};
  std::unique_lock large(largeDecode_, std::defer_lock);
  if (width >= kLargeWidth) large.lock();
  Result<Thumbnail> made = maker->make(fd, width, kind);
  if (large) large.unlock();
  if (!made) {
    if (isDecodersUnavailable(made.error())) {
      // Not the file's fault: nothing remembered against it. Said once.
      const std::scoped_lock lock(mutex_);
      if (!unavailableSaid_) log.printf("缩略图不可用: {}", made.error().message);
      unavailableSaid_ = true;
      return {{}, Fault::noThumbnail};
    }
    // Remembered, so no page view decodes this file again.
    log.printf("缩略图失败: {}: {}", key, made.error().message);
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

std::shared_ptr<Thumbs::Pending> Thumbs::enqueue(UniqueFd file, MediaKind kind, int width,
                                                 const std::string& key, JobPool::Priority priority,
                                                 Log& log) {
  const std::scoped_lock lock(mutex_);
  // One decode per picture, however many ask for it at once.
  if (auto it = inFlight_.find(key); it != inFlight_.end()) return it->second;
  auto pending = std::make_shared<Pending>();
  auto owned = std::make_shared<UniqueFd>(std::move(file));
  const bool queued = pool_.submit(
      [this, pending, owned, kind, width, key, &log](bool dropped) {
        Cached result = dropped ? Cached{{}, Fault::busy} : make(owned->get(), kind, width, key, log);
        {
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

Thumbs::Cached Thumbs::get(const UniqueFd& file, const struct stat& st, MediaKind kind, int width, Log& log) {
  const std::string key = thumbKey(st, width);
  bool failed = false;
  if (std::optional<std::string> name = cache_.find(key, failed)) return {*name, Fault::none};
  if (failed) return {{}, Fault::noThumbnail};
  UniqueFd copy(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return {{}, Fault::busy};
  std::shared_ptr<Pending> pending =
      enqueue(std::move(copy), kind, width, key, JobPool::Priority::waitedFor, log);
  if (!pending) return {{}, Fault::busy};
  std::unique_lock lock(pending->mutex);
  pending->done.wait(lock, [&] { return pending->finished; });
  return pending->result;
}

void Thumbs::makeAhead(UniqueFd file, MediaKind kind, int width, Log& log) {
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return;
  const std::string key = thumbKey(st, width);
  bool failed = false;
  if (cache_.find(key, failed) || failed) return;
  (void)enqueue(std::move(file), kind, width, key, JobPool::Priority::ahead, log);
}

}  // namespace qv
