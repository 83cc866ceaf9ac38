#pragma once
// Remembers which keys were seen, for things done once per key (a failure logged once per folder).

#include <mutex>
#include <set>
#include <string>

namespace qv {

class SeenOnce {
 public:
  // True the first time `key` is given, false ever after; safe on any thread.
  bool first(const std::string& key) {
    const std::lock_guard lock(mu_);
    return seen_.insert(key).second;
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

}  // namespace qv
