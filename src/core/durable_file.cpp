/*
 * Replaces a file through a temporary neighbour. The order carries the guarantee: the data is
 * synced before the rename, so the name never points at unwritten contents, and the folder is
 * synced after it, so the new name lasts.
 */
#include "core/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.hpp"
#include "core/unique_fd.hpp"

namespace qv {

Status replaceFileDurably(const std::string& path, std::string_view body, bool privateToUser) {
  const std::string temp = path + ".tmp";
  const UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Error::fromErrno("open " + temp, errno);
  // Takes errno as an argument, since unlink() may overwrite it.
  const auto failed = [&](std::string_view what, int err) {
    ::unlink(temp.c_str());
    return Error::fromErrno(std::string(what) + " " + path, err);
  };
  // Also when an old temporary file of the same name was reused.
  if (privateToUser && ::fchmod(fd.get(), 0600) != 0) return failed("chmod", errno);
  while (!body.empty()) {
    const ssize_t n = ::write(fd.get(), body.data(), body.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    // write() may take only part of the body; the loop sends the rest.
    body.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return failed("fsync", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed("rename", errno);
  const std::string dir = platform::dirName(path);
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here comes after the rename, so the new file is already in place.
  if (!folder || ::fsync(folder.get()) != 0) return Error::fromErrno("fsync " + dir, errno);
  return {};
}

}  // namespace qv
