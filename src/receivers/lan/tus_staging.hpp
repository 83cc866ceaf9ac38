#pragma once
// The staging folder of resumable uploads: one hidden folder directly in the upload folder (the
// same file system, so finishing is a rename, never a copy) holding "<id>.part", the bytes so far,
// and "<id>.info", what the upload was created with. Every step goes through descriptors and
// follows no link (core/beneath.hpp); the folder itself is never a link.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "receivers/lan/tus_registry.hpp"

namespace qv {

// The staging folder below the upload folder `root`, made when `create` (O_PATH).
Result<UniqueFd> openStaging(int root, bool create);

std::string partName(std::string_view id);
std::string infoName(std::string_view id);

// The .info file's text and back; fails on anything else.
std::string infoText(const TusInfo& info);
Result<TusInfo> parseInfo(std::string_view text);

// Writes "<id>.info" whole (a temporary name renamed over it) and makes an empty "<id>.part".
Status createPair(int staging, std::string_view id, const TusInfo& info);
// Removes both files of `id`; missing ones are no error.
void removePair(int staging, std::string_view id);

// An upload found in the staging folder.
struct StagedUpload {
  std::string id;
  TusInfo info;
  std::int64_t size = 0;      // of its part: the bytes on disk
  std::int64_t modified = 0;  // of its part, seconds since 1970: when its last byte arrived
};

// Every upload of the staging folder with both files intact, but those `skip` names (uploads in
// memory, which may be half created). A file whose pair is missing or unreadable, and leftovers
// of an interrupted .info write, are removed.
std::vector<StagedUpload> scanStaging(int staging, const std::function<bool(std::string_view id)>& skip);

}  // namespace qv
