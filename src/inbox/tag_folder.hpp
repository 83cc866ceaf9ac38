#pragma once
// The tag folder an upload goes to, made only within the peer's share of new tags (new_tags.hpp).

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "inbox/new_tags.hpp"

namespace qv {

inline constexpr std::string_view kTooManyNewTags = "too many new tags from this address";

enum class TagFolderFault {
  mkdir,   // the folder could not be made (a link or a file in its place, a full disk…)
  tooMany  // the peer made its share of new tag folders this hour
};

// Whether `peer` may send into `tag` below the open upload folder `root`: it exists, or the peer
// may still make a new one (then counted in `newTags` now; the folder is made when the first file
// is stored).
bool admitTag(NewTags& newTags, int root, const std::string& tag, std::string_view peer);

// The tag folder, opened when it exists, else made when admitTag allows. No link is followed.
Result<UniqueFd, TagFolderFault> tagFolderFor(NewTags& newTags, int root, const std::string& tag,
                                              std::string_view peer);

}  // namespace qv
