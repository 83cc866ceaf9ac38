/*
 * Resolves a URL to a folder and a path below it, checks that entry through descriptors, then
 * launches the desktop's opener with the full path. Each step needs the one before, and the first
 * failure returns.
 */
#include "app/open_received.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/beneath.hpp"
#include "core/launch.hpp"
#include "files/received_path.hpp"

namespace qv {

Status openReceivedFile(std::string_view url, const std::string& uploadDir) {
  Result<ReceivedPath> place = receivedPathOf(url, uploadDir);
  if (!place) return place.error();
  const std::string fullPath = place->folder + "/" + place->below;
  const Result<UniqueFd> base = openFolder(place->folder);
  if (!base) return Error::fromCode("open " + fullPath, base.error().code);
  // O_PATH with no link followed anywhere below the folder, the last element included.
  const Result<UniqueFd> file = openBeneath(base->get(), place->below, O_PATH | O_NOFOLLOW);
  if (!file) {
    const int err = file.error().code.value();
    if (err == EXDEV || err == ELOOP) return Error{"path escapes upload dir", {}};
    return Error::fromErrno("open " + fullPath, err);
  }
  struct stat st {};
  // fstat works on an O_PATH descriptor, so the type comes from the entry just opened, without
  // another lookup by name.
  if (::fstat(file->get(), &st) != 0) return Error::fromErrno("open " + fullPath, errno);
  // O_PATH does not open the contents, so a FIFO reaches this test without blocking and is
  // refused.
  if (!S_ISREG(st.st_mode)) return Error{std::string(kNotReceivedFile), {}};
  return openFileDefault(fullPath);
}

}  // namespace qv
