#pragma once
// SHA-256 digests of received files, remembered by what identifies a file's content on disk: its
// device, inode, size and modification time. A file rewritten in place gets a new time, a file
// replaced gets a new inode, so a stale digest is never found again. Bounded: the entry used
// longest ago gives way.

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv {

// Enough for every file of a large album several times over, at about 150 bytes each.
inline constexpr std::size_t kHashCacheLimit = 16384;

// Received files up to this size are hashed as their bytes arrive, so asking about them later
// reads nothing. Larger ones are hashed only when asked about (/api/have), then remembered: on the
// way in, hashing would cost more CPU than everything else an upload does and hold back a transfer
// that runs at the disk's speed, while the sizes of large files rarely match, so few are ever read.
inline constexpr std::int64_t kHashOnArrivalLimit = std::int64_t{64} << 20;

struct FileKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey fileKeyOf(const struct stat& st);

class HashCache {
 public:
  explicit HashCache(std::size_t limit = kHashCacheLimit) : limit_(limit) {}

  [[nodiscard]] std::optional<std::string> find(const FileKey& key);
  void put(const FileKey& key, std::string sha256Hex);
  [[nodiscard]] std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const FileKey& k) const noexcept;
  };
  using Order = std::list<FileKey>;  // most recently used first

  std::size_t limit_;
  mutable std::mutex mu_;
  Order order_;                                                                        // guarded by mu_
  std::unordered_map<FileKey, std::pair<std::string, Order::iterator>, KeyHash> map_;  // guarded by mu_
};

}  // namespace qv
