#pragma once
// New tag folders per peer address: each is a folder on the upload folder's disk, so one peer
// making thousands a second would use up its inodes. A peer may make kNewTagsPerHour new tags in an
// hour from its first; a tag it made in that hour, or one that already exists (the callers ask only
// for missing ones), never counts again.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

inline constexpr std::size_t kNewTagsPerHour = 64;
// Peers remembered; past it the one whose hour began first is forgotten (bounded memory: at most
// this many peers of kNewTagsPerHour tags of 64 bytes).
inline constexpr std::size_t kNewTagPeers = 1024;

class NewTags {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t perPeer = kNewTagsPerHour;
    std::size_t peers = kNewTagPeers;
    Clock::duration window = std::chrono::hours(1);
  };
  NewTags() = default;
  explicit NewTags(Limits limits) : limits_(limits) {}

  // Counts `tag` as made by `peer` at `now`; false when the peer's share of this hour is used up.
  bool take(std::string_view peer, std::string_view tag, Clock::time_point now = Clock::now());

 private:
  struct Share {
    Clock::time_point start;
    std::vector<std::string> tags;  // made in the window that began at `start`
  };
  void makeRoom(Clock::time_point now);

  Limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Share> peers_;  // guarded by mu_
};

}  // namespace qv
