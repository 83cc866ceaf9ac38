#include "thumbs/thumb_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>
#include <vector>

#include "core/beneath.hpp"
#include "core/platform.hpp"
#include "core/unique_fd.hpp"

namespace qv {

namespace {

constexpr std::string_view kExtensions[] = {".jpg", ".webp"};
// An empty file under the key with this extension: the source did not decode or was refused. On
// disk, so a restart does not decode a hostile file again; trimmed with the pictures.
constexpr std::string_view kFailedExtension = ".failed";
// The failures also kept in memory, to answer without a stat.
constexpr std::size_t kFailuresKept = 4096;

// Space a file takes on disk: an empty marker still counts.
std::uint64_t footprint(const struct stat& st) {
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_blocks) * 512, 512);
}

std::string temporaryName(const std::string& name) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".tmp-{}-{:016x}", name, random());
}

}  // namespace

int thumbWidthFor(std::string_view asked) {
  int w = 0;
  const auto [end, ec] = std::from_chars(asked.data(), asked.data() + asked.size(), w);
  if (ec != std::errc() || end != asked.data() + asked.size() || w <= 0) return 320;
  for (const int width : kThumbWidths) {
    if (w <= width) return width;
  }
  return kThumbWidths[std::size(kThumbWidths) - 1];
}

std::string thumbKey(const struct stat& source, int width) {
  const std::int64_t mtimeNs =
      static_cast<std::int64_t>(source.st_mtim.tv_sec) * 1'000'000'000 + source.st_mtim.tv_nsec;
  return fmt::format("{:x}-{:x}-{}-{}-w{}", static_cast<std::uint64_t>(source.st_dev),
                     static_cast<std::uint64_t>(source.st_ino), static_cast<std::int64_t>(source.st_size),
                     mtimeNs, width);
}

std::optional<std::string> ThumbCache::find(const std::string& key, bool& failed) const {
  failed = false;
  struct stat st {};
  for (const std::string_view ext : kExtensions) {
    std::string name = key + std::string(ext);
    if (::stat((dir_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return name;
  }
  {
    const std::scoped_lock lock(mutex_);
    failed = failed_.contains(key);
  }
  if (!failed) {
    const std::string marker = dir_ + "/" + key + std::string(kFailedExtension);
    failed = ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return std::nullopt;
}

Status ThumbCache::write(const std::string& name, std::string_view bytes) {
  if (Status made = platform::makeDirs(dir_); !made) return made;
  const std::string temp = dir_ + "/" + temporaryName(name);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Error::fromErrno("create thumbnail", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      return Error::fromErrno("write thumbnail", err);
    }
    done += static_cast<std::size_t>(n);
  }
  // No fsync: a thumbnail lost in a crash is made again; the rename alone keeps a half one unseen.
  if (::rename(temp.c_str(), (dir_ + "/" + name).c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::fromErrno("store thumbnail", err);
  }
  trimIfNeeded(std::max<std::uint64_t>(bytes.size(), 512), name);
  return {};
}

Result<std::string> ThumbCache::store(const std::string& key, const Thumbnail& thumb) {
  std::string name = key + thumb.extension;
  if (Status written = write(name, thumb.bytes); !written) return written.error();
  return name;
}

void ThumbCache::storeFailure(const std::string& key) {
  {
    const std::scoped_lock lock(mutex_);
    if (failed_.size() >= kFailuresKept) failed_.clear();
    failed_.insert(key);
  }
  (void)write(key + std::string(kFailedExtension), {});  // at worst it is tried again after a restart
}

void ThumbCache::trimIfNeeded(std::uint64_t added, const std::string& keep) {
  const std::scoped_lock lock(mutex_);
  if (total_) {
    *total_ += added;
    if (*total_ <= limit_) return;
  }
  Result<UniqueFd> dir = openFolder(dir_);
  if (!dir) return;
  struct Entry {
    std::int64_t mtimeNs;
    std::uint64_t bytes;
    std::string name;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  (void)forEachEntry(dir->get(), [&](int at, std::string_view name) {
    struct stat st {};
    const std::string n(name);
    if (n.starts_with(".tmp-")) return;  // another worker's, still being written
    if (::fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    total += footprint(st);
    if (n == keep) return;  // about to be served
    entries.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       footprint(st), n});
  });
  if (total > limit_) {
    // Down to nine tenths, so the next few stores do not scan the folder again.
    const std::uint64_t goal = limit_ / 10 * 9;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.mtimeNs < b.mtimeNs; });
    for (const Entry& e : entries) {
      if (total <= goal) break;
      if (::unlinkat(dir->get(), e.name.c_str(), 0) == 0) total -= e.bytes;
    }
  }
  total_ = total;
}

std::string defaultThumbCacheDir() {
  return platform::joinClean(platform::userCacheDir(), "Quorvane/thumbs");
}

}  // namespace qv
