/*
 * Grants each peer a limited number of distinct tags per time window, and drops expired or oldest
 * peers when the table is full.
 */
#include "inbox/new_tags.hpp"

#include <algorithm>

namespace qv {

bool NewTags::take(std::string_view peer, std::string_view tag, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(peer));
  if (it == peers_.end()) {
    makeRoom(now);
    it = peers_.emplace(std::string(peer), Share{now, {}}).first;
  }
  Share& share = it->second;
  // The window is fixed, not sliding: the first request after it ends starts an empty share.
  if (now - share.start >= limits_.window) share = Share{now, {}};
  if (std::find(share.tags.begin(), share.tags.end(), tag) != share.tags.end()) return true;
  if (share.tags.size() >= limits_.perPeer) return false;
  share.tags.emplace_back(tag);
  return true;
}

void NewTags::makeRoom(Clock::time_point now) {
  if (peers_.size() < limits_.peers) return;
  std::erase_if(peers_, [&](const auto& p) { return now - p.second.start >= limits_.window; });
  // If no window had expired, the earliest started goes, and that peer begins again with a full
  // share.
  while (peers_.size() >= limits_.peers) {
    peers_.erase(std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.start < b.second.start;
    }));
  }
}

}  // namespace qv
