/*
 * Keeps a bounded map from file identity to digest, with a list beside it that holds the order of
 * use. Each map entry stores its list position, so both must change together under the one mutex.
 */
#include "inbox/hash_cache.hpp"

#include <functional>

namespace qv {

FileKey fileKeyOf(const struct stat& st) {
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::size_t HashCache::KeyHash::operator()(const FileKey& k) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(k.ino);
  for (std::uint64_t v : {k.dev, static_cast<std::uint64_t>(k.size), static_cast<std::uint64_t>(k.mtimeNs)}) {
    // Mixing in the shifted h makes the result depend on the order of the fields.
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::optional<std::string> HashCache::find(const FileKey& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // splice moves the node without invalidating iterators, so the position stored in the map stays
  // good.
  order_.splice(order_.begin(), order_, it->second.second);
  return it->second.first;
}

void HashCache::put(const FileKey& key, std::string sha256Hex) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) {
    it->second.first = std::move(sha256Hex);
    order_.splice(order_.begin(), order_, it->second.second);
    return;
  }
  // With a limit of 0 the eviction below would call back() on an empty list.
  if (limit_ == 0) return;
  if (map_.size() >= limit_) {
    map_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  map_.emplace(key, std::make_pair(std::move(sha256Hex), order_.begin()));
}

std::size_t HashCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace qv
