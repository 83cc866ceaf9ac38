#include "shell/notice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qv::shell {

namespace {

constexpr std::size_t kNameBytes = 60;  // a longer name is cut, so the notification stays readable
constexpr std::size_t kSenders = 2;

// A name as the notification shows it: control characters escaped, cut with "…".
std::string shown(std::string_view name) {
  const std::string safe = text::logValue(name);
  const std::string_view cut = text::cutUtf8(safe, kNameBytes);
  return cut.size() == safe.size() ? safe : std::string(cut) + "…";
}

std::string senderOf(const ReceivedFile& f) {
  return f.senderName.empty() ? f.sender : shown(f.senderName) + " (" + f.sender + ")";
}

}  // namespace

Notice noticeFor(const std::vector<ReceivedFile>& files) {
  Notice n;
  n.title = files.size() == 1 ? "收到文件" : fmt::format("收到 {} 个文件", files.size());

  for (std::size_t i = 0; i < files.size() && i < kNoticeNames; ++i) n.body += shown(files[i].name) + "\n";
  if (files.size() > kNoticeNames) n.body += fmt::format("还有 {} 个文件\n", files.size() - kNoticeNames);

  std::vector<std::string> senders;
  for (const ReceivedFile& f : files) {
    std::string s = senderOf(f);
    if (std::find(senders.begin(), senders.end(), s) == senders.end()) senders.push_back(std::move(s));
  }
  std::string from;
  for (std::size_t i = 0; i < senders.size() && i < kSenders; ++i) from += (i == 0 ? "" : "、") + senders[i];
  if (senders.size() > kSenders) from += fmt::format(" 等 {} 台设备", senders.size());
  n.body += "来自 " + from;
  return n;
}

}  // namespace qv::shell
