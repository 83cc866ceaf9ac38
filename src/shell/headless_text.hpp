#pragma once
// What headless mode prints: the start lines (with QR codes drawn in text on a terminal) and one
// line per received file. Pure functions of their arguments.

#include <cstdint>
#include <string>

#include "app/shell_context.hpp"
#include "receivers/lan/qr_symbol.hpp"

namespace qv::shell {

// The symbol in UTF-8 half blocks ("▀", "▄", "█" and spaces), two module rows per line, black on
// white in explicit colours whatever the terminal's theme; each line resets the colours before
// its line feed.
std::string qrBlock(const QrSymbol& symbol);

// The start lines. Plain (`terminal` false), one line each, a form that stays stable for scripts
// and logs:
//   手机地址: http://192.168.1.5:5000 (wlan0)  (one per LAN address, the advertised one first,
//                                             its interface beside it when known)
//   mDNS地址: http://host.local:5000         (while Avahi publishes the service; no QR code)
//   保存目录: /home/me/Quorvane
//   桌面页面 (仅限本机，勿外传):
//   http://127.0.0.1:40123/?session=…       (alone on its line)
// On a terminal, each phone address is followed by its QR code.
std::string startText(const ServiceSummary& service, const std::string& sessionUrl, bool terminal);

// "12:03:44  IMG_0412.jpg  3.2 MB  from 192.168.1.23", the time local, the name with control
// characters escaped; ends in a line feed.
std::string fileLine(const ReceivedFile& file);

// "512 B", "3.2 KB", "3.2 MB", "1.5 GB" (units of 1024).
std::string sizeText(std::int64_t bytes);

}  // namespace qv::shell
