#pragma once
// The desktop notification for a burst of received files: its title and body text.

#include <cstddef>
#include <string>
#include <vector>

#include "app/shell_context.hpp"

namespace qv::shell {

// Files that arrive within this long of each other make one notification.
inline constexpr int kBurstQuietMs = 2000;
// A burst that never pauses is still announced after this long.
inline constexpr int kBurstLongestMs = 10000;
// The body names at most this many files.
inline constexpr std::size_t kNoticeNames = 3;

struct Notice {
  std::string title;  // "收到文件", or "收到 3 个文件"
  std::string body;   // the names, one a line (a few), then "来自 <sender>"
};

// The notification for `files` (not empty), in the order they arrived.
Notice noticeFor(const std::vector<ReceivedFile>& files);

}  // namespace qv::shell
