#include "shell/headless_text.hpp"

#include <fmt/format.h>

#include "core/i18n.hpp"
#include "core/text.hpp"

namespace qv::shell {

namespace {
// 256-colour black (16) on white (231): fixed colours, unlike the 16 a theme may redefine.
constexpr std::string_view kBlackOnWhite = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view kReset = "\x1b[0m";
}  // namespace

std::string qrBlock(const QrSymbol& symbol) {
  std::string out;
  for (int y = 0; y < symbol.size; y += 2) {
    out += kBlackOnWhite;
    for (int x = 0; x < symbol.size; ++x) {
      const bool top = symbol.dark(x, y);
      const bool bottom = symbol.dark(x, y + 1);  // below the last row: light
      out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

std::string startText(const ServiceSummary& service, const std::string& sessionUrl, bool terminal) {
  std::string out;
  for (std::size_t i = 0; i < service.phoneUrls.size(); ++i) {
    const std::string& url = service.phoneUrls[i];
    const std::string_view iface = i < service.phoneInterfaces.size()
                                       ? std::string_view(service.phoneInterfaces[i])
                                       : std::string_view();
    out += iface.empty() ? trf("手机地址: {}", url) + "\n"
                         : trf("手机地址: {} ({})", url, text::logValue(iface)) + "\n";
    if (!terminal) continue;
    if (Result<QrSymbol> symbol = qrSymbol(url)) out += qrBlock(*symbol);
  }
  // No QR code: the phone apps read the code as the server's address, and not every phone
  // resolves .local names.
  if (!service.mdnsUrl.empty()) out += trf("mDNS地址: {}", service.mdnsUrl) + "\n";
  out += trf("保存目录: {}", text::logValue(service.uploadDir)) + "\n";
  out += std::string(tr("桌面页面 (仅限本机，勿外传):")) + "\n";
  out += sessionUrl + "\n";
  return out;
}

std::string sizeText(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.96 KB would print as "1024.0 KB": such a value moves up a unit.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string fileLine(const ReceivedFile& file) {
  return fmt::format(
      "{}  {}  {}  from {}\n", clockTime(file.time), text::logValue(file.name), sizeText(file.size),
      file.senderName.empty() ? file.sender : text::logValue(file.senderName) + " (" + file.sender + ")");
}

}  // namespace qv::shell
