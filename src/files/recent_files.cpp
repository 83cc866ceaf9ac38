/*
 * Readers copy the list under a shared lock and each change holds the lock alone, so a snapshot
 * never shows a change half made. The callbacks run with that lock held and must not call back
 * into the same list: the mutex is not recursive.
 */
#include "files/recent_files.hpp"

#include <algorithm>
#include <mutex>

namespace qv {

std::vector<FileRecord> RecentFiles::snapshot() const {
  std::shared_lock lock(mu_);
  return records_;
}

void RecentFiles::add(FileRecord record) {
  addIf(std::move(record), [] { return true; });
}

bool RecentFiles::addIf(FileRecord record, const std::function<bool()>& stillWanted) {
  std::unique_lock lock(mu_);
  if (!stillWanted()) return false;
  records_.insert(records_.begin(), std::move(record));
  if (records_.size() > kRecentFilesLimit) records_.resize(kRecentFilesLimit);
  return true;
}

void RecentFiles::replace(std::vector<FileRecord> records) {
  // Cut before locking, so this work does not hold up readers.
  if (records.size() > kRecentFilesLimit) records.resize(kRecentFilesLimit);
  std::unique_lock lock(mu_);
  records_ = std::move(records);
}

void RecentFiles::clear() {
  std::unique_lock lock(mu_);
  records_.clear();
}

bool RecentFiles::removeFirst(std::string_view url, const std::function<void(const FileRecord&)>& removing) {
  std::unique_lock lock(mu_);
  const auto match =
      std::find_if(records_.begin(), records_.end(), [&](const FileRecord& r) { return r.url == url; });
  if (match == records_.end()) return false;
  // Must precede the erase, which would leave `match` invalid.
  removing(*match);
  records_.erase(match);
  return true;
}

}  // namespace qv
