#pragma once
// Thumbnails on disk, outside the upload folder: one file per source file and width, named by what
// identifies the source's content (device, inode, size, modification time), so a changed or
// replaced file never finds an old picture. Written whole under a temporary name, then renamed;
// trimmed oldest first when the folder grows past its limit.

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/result.hpp"
#include "thumbs/thumbnailer.hpp"

namespace qv {

// The widths made; any other asked width is served by the next one up (the largest past it).
inline constexpr int kThumbWidths[] = {160, 320, 640, 1280, 2048};
int thumbWidthFor(std::string_view asked);

// "<dev>-<ino>-<size>-<mtime ns>-w<width>", without extension.
std::string thumbKey(const struct stat& source, int width);

class ThumbCache {
 public:
  // `dir` is made on the first store; `limitBytes` bounds the files in it.
  ThumbCache(std::string dir, std::uint64_t limitBytes) : dir_(std::move(dir)), limit_(limitBytes) {}

  const std::string& dir() const { return dir_; }

  // The cached file's name for `key` (with its extension), or nothing; `failed` is set when the
  // source is known not to decode.
  std::optional<std::string> find(const std::string& key, bool& failed) const;
  // Stores the picture under key + its extension and gives that name.
  Result<std::string> store(const std::string& key, const Thumbnail& thumb);
  // Remembers that the source of `key` does not decode or was refused (a marker file beside the
  // pictures, and in memory for the 4,096 latest).
  void storeFailure(const std::string& key);

 private:
  Status write(const std::string& name, std::string_view bytes);
  // `keep` (just stored) is never the one removed.
  void trimIfNeeded(std::uint64_t added, const std::string& keep);

  const std::string dir_;
  const std::uint64_t limit_;
  mutable std::mutex mutex_;  // the running total, the trim and the failures
  std::optional<std::uint64_t> total_;
  std::unordered_set<std::string> failed_;
};

// $XDG_CACHE_HOME/Quorvane/thumbs (or ~/.cache/...).
std::string defaultThumbCacheDir();

}  // namespace qv
