#pragma once
// The Upload-Metadata header of a resumable upload: comma-separated "key base64value" pairs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qv {

// A larger header is refused: two short values (a file name and a tag) need far less, and the
// header is kept and sent back with every HEAD.
inline constexpr std::size_t kTusMetadataLimit = 4096;
// A longer client file name is refused; file systems allow 255 bytes anyway.
inline constexpr std::size_t kTusFilenameLimit = 1024;

using TusMetadata = std::vector<std::pair<std::string, std::string>>;  // key, decoded value

// Strict: keys non-empty printable ASCII without ',' or ' ', each once; values standard base64
// with padding (an empty value may drop its separating blank); blanks around commas allowed.
// "" gives no pairs.
Result<TusMetadata> parseTusMetadata(std::string_view header);

// The value of `key`, if present.
std::optional<std::string> metadataValue(const TusMetadata& metadata, std::string_view key);

}  // namespace qv
