#include "files/delete_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/beneath.hpp"
#include "core/platform.hpp"
#include "files/naming.hpp"

namespace qv {

namespace {

// remove(3) on `rel` inside `uploadDir`: a file (or link), else an empty folder. No link below the
// upload folder is followed on the way.
Status removeInside(const std::string& uploadDir, const std::string& rel, const std::string& fullPath,
                    FolderSync& folders) {
  const Result<UniqueFd> base = openFolder(uploadDir);
  if (!base) return Error::fromCode("remove " + fullPath, base.error().code);
  const std::size_t slash = rel.rfind('/');
  const std::string parentRel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const Result<UniqueFd> parent = openBeneath(base->get(), parentRel, O_PATH | O_DIRECTORY);
  if (!parent) {
    // A link on the way (never followed), or a path that would leave the folder.
    const int err = parent.error().code.value();
    if (err == EXDEV || err == ELOOP) return Error{"path escapes upload dir", {}};
    return Error::fromErrno("remove " + fullPath, err);
  }
  // A delete answered as done must not come back after a power cut.
  if (::unlinkat(parent->get(), name.c_str(), 0) == 0) return folders.sync(parent->get());
  const int unlinkErr = errno;
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) == 0) return folders.sync(parent->get());
  const int rmdirErr = errno;
  // rmdir of a file says ENOTDIR: then the unlink's reason is the real one.
  return Error::fromErrno("remove " + fullPath, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

}  // namespace

Status deleteReceivedFile(std::string_view url, const std::string& uploadDir, RecentFiles& files, Log& log,
                          FolderSync& folders) {
  Result<std::string> rel = relativeUploadPath(url, uploadDir);
  if (!rel) return rel.error();
  const std::string fullPath = platform::joinClean(uploadDir, *rel);

  // The path below the upload folder, without ".." (the check above proved it lies inside).
  const Result<std::string> absDir = platform::absolutePath(uploadDir);
  const Result<std::string> absFull = platform::absolutePath(fullPath);
  if (!absDir || !absFull) return Error{"path escapes upload dir", {}};
  const std::size_t skip = absDir->back() == '/' ? absDir->size() : absDir->size() + 1;
  if (Status removed = removeInside(*absDir, absFull->substr(skip), fullPath, folders); !removed)
    return removed;

  files.removeFirst(url, [&](const FileRecord& r) { log.printf("删除文件: name={}", r.originalName); });
  return {};
}

}  // namespace qv
