/*
 * Turns the text of one socket table into the ports in use, marking those bound to loopback.
 * parseProcNet takes a line at a time, fields splits it at blanks, and hexNumber and isLoopback
 * read the two halves of its second field. A line that fails a test is passed over, so bad input
 * shortens the result and never raises an error.
 */
#include <charconv>

#include "app/doctor_rules.hpp"

namespace qv::doctor {

std::string_view protoName(Proto proto) {
  return proto == Proto::tcp ? "tcp" : "udp";
}

namespace {

// The hexadecimal number `text`, or nothing.
std::optional<std::uint64_t> hexNumber(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
  // from_chars stops at the first character that is no hex digit, so "1F9Z" leaves ptr short of
  // end and is refused; a value over 64 bits fails through ec.
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The kernel prints the address as 32-bit words in host order: on a little-endian machine
// 127.0.0.1 is "0100007F", ::1 is "00000000000000000000000001000000".
bool isLoopback(std::string_view hex) {
  if (hex.size() == 8) {
    const std::optional<std::uint64_t> word = hexNumber(hex);
    return word && (*word & 0xFF) == 127;
  }
  return hex == "00000000000000000000000001000000";
}

}  // namespace

std::vector<Socket> parseProcNet(std::string_view text, Proto proto) {
  const std::string_view wanted = proto == Proto::tcp ? "0A" : "07";
  std::vector<Socket> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::vector<std::string_view> f = fields(line);
    // "sl local_address rem_address st ...": the header's second field has no colon.
    if (f.size() < 4 || f[3] != wanted) continue;
    const std::size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::optional<std::uint64_t> port = hexNumber(f[1].substr(colon + 1));
    if (!port || *port == 0 || *port > 0xFFFF) continue;
    // "0100007F:1F90" becomes port 8080 with loopbackOnly set.
    out.push_back({static_cast<std::uint16_t>(*port), isLoopback(f[1].substr(0, colon))});
  }
  return out;
}

}  // namespace qv::doctor
