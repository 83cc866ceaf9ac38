// The recent-files list: newest first, at most kRecentFilesLimit records, guarded by filesMutex.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/app.hpp"
#include "core/platform.hpp"
#include "files/naming.hpp"

namespace qv {

namespace {

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder `rel` (no ".." elements) below `base` so that neither a symbolic link nor a
// rename can lead the lookup out of `base`. Gives the descriptor or -1 with errno set.
int openBeneath(int base, const std::string& rel) {
  if (rel.empty() || rel == ".") return ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel without openat2: walk element by element and refuse every link on the way.
  int dir = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  std::size_t pos = 0;
  while (dir >= 0 && pos < rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    const std::string elem = rel.substr(pos, slash - pos);
    pos = slash + 1;
    const int next = ::openat(dir, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    dir = next;
    errno = err;
  }
  return dir;
}

// remove(3) on `rel` inside `uploadDir`: a file (or link), else an empty folder.
Status removeInside(const std::string& uploadDir, const std::string& rel, const std::string& fullPath) {
  const Fd base(::open(uploadDir.empty() ? "." : uploadDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return Error::fromErrno("remove " + fullPath, errno);
  const std::size_t slash = rel.rfind('/');
  const std::string parentRel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const Fd parent(openBeneath(base.get(), parentRel));
  if (parent.get() < 0) {
    // A link inside the upload folder that points out of it.
    if (errno == EXDEV || errno == ELOOP) return Error{"path escapes upload dir", {}};
    return Error::fromErrno("remove " + fullPath, errno);
  }
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return {};
  const int unlinkErr = errno;
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
  const int rmdirErr = errno;
  // rmdir of a file says ENOTDIR: then the unlink's reason is the real one.
  return Error::fromErrno("remove " + fullPath, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

}  // namespace

std::vector<FileRecord> App::GetFiles() const {
  std::shared_lock lock(filesMutex);
  return files;
}

Status App::DeleteFile(std::string_view url) {
  const std::string dir = uploadDir.load();
  Result<std::string> rel = relativeUploadPath(url, dir);
  if (!rel) return rel.error();
  const std::string fullPath = platform::joinClean(dir, *rel);

  // The path below the upload folder, without ".." (the check above proved it lies inside).
  const Result<std::string> absDir = platform::absolutePath(dir);
  const Result<std::string> absFull = platform::absolutePath(fullPath);
  if (!absDir || !absFull) return Error{"path escapes upload dir", {}};
  const std::size_t skip = absDir->back() == '/' ? absDir->size() : absDir->size() + 1;
  if (Status removed = removeInside(*absDir, absFull->substr(skip), fullPath); !removed) return removed;

  std::unique_lock lock(filesMutex);
  const auto match =
      std::find_if(files.begin(), files.end(), [&](const FileRecord& r) { return r.URL == url; });
  if (match != files.end()) {
    logf("删除文件: name={}", match->OriginalName);
    files.erase(match);
  }
  return {};
}

void App::addFileRecord(FileRecord record) {
  std::unique_lock lock(filesMutex);
  files.insert(files.begin(), std::move(record));
  if (files.size() > kRecentFilesLimit) files.resize(kRecentFilesLimit);
}

void App::clearFiles() {
  std::unique_lock lock(filesMutex);
  files.clear();
}

void App::replaceFiles(std::vector<FileRecord> records) {
  std::unique_lock lock(filesMutex);
  files = std::move(records);
}

}  // namespace qv
