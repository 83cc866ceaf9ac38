#pragma once
// Where a received file lands and how it is addressed: tags, stored names, file URLs and the way
// back from a URL to a path strictly inside the upload folder.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/timefmt.hpp"

namespace qv {

inline constexpr std::string_view kDefaultTag = "默认";
inline constexpr std::string_view kFilesPrefix = "/files/";
// The folder, directly in the upload folder, where resumable uploads keep their bytes until they
// are complete; the rescan, the listings and the file server never show it, and no tag names it.
inline constexpr std::string_view kTusStagingFolder = ".quorvane-tus";
// Longer tags are cut (on a character boundary) to this many bytes.
inline constexpr std::size_t kTagLimit = 64;

// Trimmed; '"' '*' '/' ':' '<' '>' '?' '\' '|' -> '_'; control characters dropped; invalid UTF-8
// bytes -> U+FFFD; "", ".", ".." and the staging folder's name -> "默认"; cut to 64 bytes on a character
// boundary.
std::string sanitizeTag(std::string_view raw);

// From the last '.', stopping at '/' or '\'; "" when there is none.
std::string extensionOf(std::string_view name);

// Nanoseconds since 1970 of `now` in decimal + the lower-cased extension of `clientName` (".bin"
// when it has none).
std::string storedName(std::string_view clientName, WallTime now);

// "/files/" + tag + "/" + stored name, unescaped.
std::string fileURL(std::string_view tag, std::string_view name);

// The path of `url` relative to `uploadDir` ("invalid path" / "path escapes upload dir").
Result<std::string> relativeUploadPath(std::string_view url, std::string_view uploadDir);

}  // namespace qv
