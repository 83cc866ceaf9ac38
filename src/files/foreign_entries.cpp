/*
 * Walks the top level of a folder and stops caring at the first entry that is neither a known name
 * nor a tag folder holding only received files. Each candidate folder is opened relative to its
 * parent's descriptor and its entries are checked in turn.
 */
#include "files/foreign_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "core/beneath.hpp"
#include "core/log.hpp"
#include "files/naming.hpp"

namespace qv {

namespace {

constexpr std::string_view kOwnPrefix = ".quorvane-";

// "<nanoseconds since 1970>.<ext>", as storedName() makes them.
bool isClockName(std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string_view digits = name.substr(0, dot);
  // Ten digits or more are required, so "2024.jpg" is not taken for a clock name.
  return dot != std::string_view::npos && digits.size() >= 10 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isReceivedFile(int tagDir, const std::string& name) {
  struct stat st {};
  if (::fstatat(tagDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (isClockName(name)) return true;
  // The name was checked before this open and may have changed since; O_NONBLOCK keeps a pipe put
  // in its place from blocking the call.
  const Result<UniqueFd> file = openBeneath(tagDir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // A size of 0 asks only for the attribute's length; a missing or empty one does not count.
  return file && ::fgetxattr(file->get(), kSenderNameAttr, nullptr, 0) > 0;
}

bool isTagFolderOfOurs(int root, const std::string& name) {
  const Result<UniqueFd> dir = openBeneath(root, name, O_RDONLY | O_DIRECTORY);
  if (!dir) return false;  // a link, a file, or unreadable: not one the program made
  bool ours = true;
  const Status listed = forEachEntry(dir->get(), [&](int fd, std::string_view entry) {
    // One foreign entry settles the answer, and later ones are no longer examined.
    ours = ours && isReceivedFile(fd, std::string(entry));
  });
  return listed && ours;
}

}  // namespace

Result<std::optional<std::string>> firstForeignEntry(const std::string& dir) {
  const Result<UniqueFd> root = openFolder(dir);
  if (!root) {
    // Nothing there yet (or a file in the way, which the switch itself refuses).
    const int err = root.error().code.value();
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return root.error();
  }
  std::optional<std::string> foreign;
  const Status listed = forEachEntry(root->get(), [&](int fd, std::string_view name) {
    // Once a name is found, the remaining entries are passed over, so the result is the first in
    // listing order.
    if (foreign || name == kLogFileName || name == kTusStagingFolder || name.starts_with(kOwnPrefix)) return;
    if (!isTagFolderOfOurs(fd, std::string(name))) foreign = std::string(name);
  });
  if (!listed) return listed.error();
  return foreign;
}

}  // namespace qv
