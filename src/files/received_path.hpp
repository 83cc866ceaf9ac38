#pragma once
// Where a received file's URL leads inside the upload folder, checked before anything acts on it.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

struct ReceivedPath {
  std::string folder;  // the upload folder, absolute
  std::string below;   // "tag/name" inside it, ".." resolved
};

// The place of the received file `url` names below `uploadDir`: a file directly in a tag folder,
// no hidden name. Fails with "invalid path", "path escapes upload dir" or "not a received file"
// (the log, unfinished uploads, folders, hidden or deeper paths). Nothing on disk is looked at:
// the caller opens `below` beneath `folder` (core/beneath.hpp) so no link is followed.
Result<ReceivedPath> receivedPathOf(std::string_view url, const std::string& uploadDir);

inline constexpr std::string_view kNotReceivedFile = "not a received file";

}  // namespace qv
