/*
 * Parses the Upload-Metadata header into key and value pairs kept in header order.
 * parseTusMetadata() cuts the header at commas, splits each pair at its first blank, checks the
 * key and decodes the value from base64; the first bad pair fails the whole header.
 * metadataValue() looks a key up and also serves the parser's duplicate check.
 */
#include "service/tus_metadata.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qv {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool validKey(std::string_view key) {
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F && c != ','; });
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Error{"invalid base64", {}};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; elsewhere "=" has no base64 value and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    // Four 6-bit values fill 24 bits, a padding place counting as 0: "TWE=" gives 19, 22, 4 and 0,
    // so group is 0x4D6100; pad is 1, so only the two bytes "Ma" are written.
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        if (text[i + j] != '=') return Error{"invalid base64", {}};
      } else if ((v = base64Value(text[i + j])) < 0) {
        return Error{"invalid base64", {}};
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

Result<TusMetadata> parseTusMetadata(std::string_view header) {
  if (header.size() > kTusMetadataLimit) return Error{"Upload-Metadata too long", {}};
  TusMetadata out;
  if (text::trimOws(header).empty()) return out;
  for (;;) {
    const std::size_t comma = header.find(',');
    const std::string_view pair = text::trimOws(header.substr(0, comma));
    const std::size_t blank = pair.find(' ');
    const std::string_view key = pair.substr(0, blank);
    // A key without a blank gets an empty value, which decodes to an empty text.
    const std::string_view value =
        blank == std::string_view::npos ? std::string_view() : pair.substr(blank + 1);
    // An empty pair has an empty key and fails here, so a trailing comma is refused.
    if (!validKey(key)) return Error{"invalid Upload-Metadata key", {}};
    if (metadataValue(out, key)) return Error{"duplicate Upload-Metadata key", {}};
    Result<std::string> decoded = decodeBase64(value);
    if (!decoded) return Error{"invalid Upload-Metadata value", {}};
    out.emplace_back(std::string(key), std::move(decoded).value());
    if (comma == std::string_view::npos) return out;
    header.remove_prefix(comma + 1);
  }
}

std::optional<std::string> metadataValue(const TusMetadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace qv
