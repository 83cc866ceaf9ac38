#include "shell/notice.hpp"

#include <algorithm>

#include "core/i18n.hpp"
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
  n.title = files.size() == 1 ? std::string(tr("收到文件")) : trf("收到 {} 个文件", files.size());

  for (std::size_t i = 0; i < files.size() && i < kNoticeNames; ++i) n.body += shown(files[i].name) + "\n";
  if (files.size() > kNoticeNames) n.body += trf("还有 {} 个文件", files.size() - kNoticeNames) + "\n";

  std::vector<std::string> senders;
  for (const ReceivedFile& f : files) {
    std::string s = senderOf(f);
    if (std::find(senders.begin(), senders.end(), s) == senders.end()) senders.push_back(std::move(s));
  }
  std::string from;
  // "、" joins the names in Chinese; a catalogue gives its own separator.
  const std::string_view separator = tr("、");
  for (std::size_t i = 0; i < senders.size() && i < kSenders; ++i)
    from += (i == 0 ? std::string() : std::string(separator)) + senders[i];
  n.body +=
      senders.size() > kSenders ? trf("来自 {} 等 {} 台设备", from, senders.size()) : trf("来自 {}", from);
  return n;
}

}  // namespace qv::shell
