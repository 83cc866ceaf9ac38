#pragma once
// The recent-files list: newest first, at most kRecentFilesLimit records. It owns its lock; every
// list it hands out is a copy.

#include <functional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "files/file_record.hpp"

namespace qv {

class RecentFiles {
 public:
  [[nodiscard]] std::vector<FileRecord> snapshot() const;
  // At the front; the oldest beyond the limit falls away.
  void add(FileRecord record);
  // The same, but only while `stillWanted()` holds, asked under the list's lock: a folder switch
  // clears the list under that lock, so a record of the folder left behind never outlives it.
  bool addIf(FileRecord record, const std::function<bool()>& stillWanted);
  void replace(std::vector<FileRecord> records);
  void clear();
  // Removes the first record whose URL is exactly `url`; `removing` sees it first, under the lock.
  // False when there is none.
  bool removeFirst(std::string_view url, const std::function<void(const FileRecord&)>& removing);

 private:
  mutable std::shared_mutex mu_;
  std::vector<FileRecord> records_;  // guarded by mu_
};

}  // namespace qv
