#include "inbox/tag_folder.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/beneath.hpp"

namespace qv {

bool admitTag(NewTags& newTags, int root, const std::string& tag, std::string_view peer) {
  // Anything already there (a folder, or what makes the upload fail later) costs no inode.
  const Result<UniqueFd> existing = openBeneath(root, tag, O_PATH);
  if (existing || existing.error().code.value() != ENOENT) return true;
  return newTags.take(peer, tag);
}

Result<UniqueFd, TagFolderFault> tagFolderFor(NewTags& newTags, int root, const std::string& tag,
                                              std::string_view peer) {
  if (!admitTag(newTags, root, tag, peer)) return TagFolderFault::tooMany;
  // A link where the tag folder should be is refused, not followed.
  Result<UniqueFd> dir = makeDirsBeneath(root, tag);
  if (!dir) return TagFolderFault::mkdir;
  return std::move(dir).value();
}

}  // namespace qv
