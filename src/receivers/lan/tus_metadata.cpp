/*
 * Cuts the header at commas, splits each piece at its first blank and decodes the value, so the
 * first bad pair rejects the whole header. Lookup is a linear scan that parsing also uses to
 * detect duplicate keys.
 */
#include "receivers/lan/tus_metadata.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace qv {

namespace {

bool validKey(std::string_view key) {
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F && c != ','; });
}

}  // namespace

Result<TusMetadata> parseTusMetadata(std::string_view header) {
  if (header.size() > kTusMetadataLimit) return Error{"Upload-Metadata too long", {}};
  TusMetadata out;
  if (text::trimOws(header).empty()) return out;
  for (;;) {
    const std::size_t comma = header.find(',');
    const std::string_view pair = text::trimOws(header.substr(0, comma));
    const std::size_t blank = pair.find(' ');
    const std::string_view key = pair.substr(0, blank);
    // Without a blank the whole piece is the key: "filename YS5qcGc=,tag" gives filename "a.jpg"
    // and an empty value for tag.
    const std::string_view value =
        blank == std::string_view::npos ? std::string_view() : pair.substr(blank + 1);
    if (!validKey(key)) return Error{"invalid Upload-Metadata key", {}};
    if (metadataValue(out, key)) return Error{"duplicate Upload-Metadata key", {}};
    Result<std::string> decoded = base64Decode(value);
    if (!decoded) return Error{"invalid Upload-Metadata value", {}};
    out.emplace_back(std::string(key), std::move(decoded).value());
    if (comma == std::string_view::npos) return out;
    // After a trailing comma the rest is empty, so the next round refuses it as an empty key.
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
