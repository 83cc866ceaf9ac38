#include "files/delete_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/beneath.hpp"
#include "core/platform.hpp"
#include "files/received_path.hpp"

namespace qv {

namespace {

// Unlinks the regular file `rel` ("tag/name") inside `uploadDir`. No link below the upload folder
// is followed on the way, and nothing but a regular file is removed.
Status removeInside(const std::string& uploadDir, const std::string& rel, const std::string& fullPath,
                    FolderSync& folders) {
  const Result<UniqueFd> base = openFolder(uploadDir);
  if (!base) return Error::fromCode("remove " + fullPath, base.error().code);
  const std::size_t slash = rel.find('/');
  const std::string tag = rel.substr(0, slash);
  const std::string name = rel.substr(slash + 1);
  const Result<UniqueFd> parent = openBeneath(base->get(), tag, O_PATH | O_DIRECTORY);
  if (!parent) {
    // A link on the way (never followed), or a path that would leave the folder.
    const int err = parent.error().code.value();
    if (err == EXDEV || err == ELOOP) return Error{"path escapes upload dir", {}};
    return Error::fromErrno("remove " + fullPath, err);
  }
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error::fromErrno("remove " + fullPath, errno);
  if (!S_ISREG(st.st_mode)) return Error{std::string(kNotReceivedFile), {}};
  // A delete answered as done must not come back after a power cut.
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return Error::fromErrno("remove " + fullPath, errno);
  return folders.sync(parent->get());
}

}  // namespace

Status deleteReceivedFile(std::string_view url, const std::string& uploadDir, RecentFiles& files, Log& log,
                          FolderSync& folders) {
  Result<ReceivedPath> place = receivedPathOf(url, uploadDir);
  if (!place) return place.error();
  const std::string fullPath = platform::joinClean(uploadDir, place->below);
  if (Status removed = removeInside(place->folder, place->below, fullPath, folders); !removed) return removed;

  files.removeFirst(url, [&](const FileRecord& r) { log.printf("删除文件: name={}", r.originalName); });
  return {};
}

}  // namespace qv
