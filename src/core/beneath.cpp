#include "core/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv {

namespace {

Error failure(std::string_view rel, int err) {
  return Error::fromErrno("open " + std::string(rel.empty() ? "." : rel), err);
}

// The elements of `rel` without "" and "."; false for an absolute path, a ".." or a NUL byte.
bool splitRelative(std::string_view rel, std::vector<std::string>& out, int& err) {
  if (rel.find('\0') != std::string_view::npos) {
    err = EINVAL;
    return false;
  }
  if (rel.starts_with('/')) {
    err = EXDEV;
    return false;
  }
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view elem = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      err = EXDEV;
      return false;
    }
    out.emplace_back(elem);
  }
  return true;
}

bool isLink(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One element below `dir`, never through a link. O_DIRECTORY meets a link as ENOTDIR and O_PATH
// opens the link itself: both are told apart here and reported as ELOOP.
Result<UniqueFd> openElement(int dir, const std::string& name, int flags, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    return failure(name, err == ENOTDIR && (flags & O_DIRECTORY) && isLink(dir, name) ? ELOOP : err);
  }
  if (flags & O_PATH) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure(name, errno);
    if (S_ISLNK(st.st_mode)) return failure(name, ELOOP);
  }
  return fd;
}

}  // namespace

Result<UniqueFd> openFolder(const std::string& path) {
  const std::string p = path.empty() ? "." : path;
  if (p.find('\0') != std::string::npos) return failure(p, EINVAL);
  UniqueFd fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure(p, errno);
  return fd;
}

Result<UniqueFd> openBeneath(int base, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> elems;
  int err = 0;
  if (!splitRelative(rel, elems, err)) return failure(rel, err);
  const std::string path(rel.empty() ? "." : rel);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a mode without a flag that creates.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return failure(rel, errno);
  return openBeneathByWalk(base, rel, flags, mode);
}

Result<UniqueFd> openBeneathByWalk(int base, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> elems;
  int err = 0;
  if (!splitRelative(rel, elems, err)) return failure(rel, err);
  if (elems.empty()) {  // the folder itself: "." is never a link
    UniqueFd fd(::openat(base, ".", flags | O_CLOEXEC, mode));
    if (!fd) return failure(rel, errno);
    return fd;
  }
  int dir = base;
  UniqueFd held;
  for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
    Result<UniqueFd> next = openElement(dir, elems[i], O_PATH | O_DIRECTORY, 0);
    if (!next) return failure(rel, next.error().code.value());
    held = std::move(next).value();
    dir = held.get();
  }
  Result<UniqueFd> last = openElement(dir, elems.back(), flags, mode);
  if (!last) return failure(rel, last.error().code.value());
  return last;
}

Result<UniqueFd> makeDirsBeneath(int base, std::string_view rel, mode_t mode) {
  std::vector<std::string> elems;
  int err = 0;
  if (!splitRelative(rel, elems, err)) return failure(rel, err);
  Result<UniqueFd> dir = openBeneath(base, ".", O_PATH | O_DIRECTORY);
  for (const std::string& elem : elems) {
    if (!dir) break;
    // EEXIST is fine here: the open below tells a folder from a file or a link.
    if (::mkdirat(dir->get(), elem.c_str(), mode) != 0 && errno != EEXIST) return failure(rel, errno);
    dir = openBeneath(dir->get(), elem, O_PATH | O_DIRECTORY);
  }
  if (!dir) return failure(rel, dir.error().code.value());
  return dir;
}

Status forEachEntry(int dir, const std::function<void(int dirFd, std::string_view name)>& visit) {
  Result<UniqueFd> listing = openBeneath(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!listing) return listing.error();
  // The stream takes a descriptor of its own, which closedir() closes.
  const int dirFd = ::fcntl(listing->get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = dirFd < 0 ? nullptr : ::fdopendir(dirFd);
  if (d == nullptr) {
    const int err = errno;
    if (dirFd >= 0) ::close(dirFd);
    return Error::fromErrno("open folder listing", err);
  }
  while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): no other thread uses d
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") visit(dirFd, name);
  }
  ::closedir(d);
  return {};
}

}  // namespace qv
