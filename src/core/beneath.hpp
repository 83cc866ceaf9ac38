#pragma once
// Opening paths inside a folder the program was given (the upload folder) so that nothing under it
// can lead elsewhere: no "..", no absolute path, and no symbolic link followed on the way or at
// the end. The folder itself is opened by its path and may be a link the user chose; below it,
// every lookup goes through its descriptor.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qv {

// The folder at `path` ("" is the working folder), following links; an O_PATH descriptor.
Result<UniqueFd> openFolder(const std::string& path);

// Opens `rel`, a relative slash path, below the folder `base` ("" and "." name `base` itself).
// An absolute path or a ".." element fails with EXDEV, a symbolic link anywhere on the way with
// ELOOP; the system's errno is kept in the error's code. `flags` are open(2)'s (O_CLOEXEC is
// added); `mode` counts with O_CREAT or O_TMPFILE.
Result<UniqueFd> openBeneath(int base, std::string_view rel, int flags, mode_t mode = 0);

// The same, element by element with O_NOFOLLOW: what openBeneath() does where the kernel has no
// openat2 (before 5.6). Open to tests, which cannot take openat2 away.
Result<UniqueFd> openBeneathByWalk(int base, std::string_view rel, int flags, mode_t mode = 0);

// Makes the folders of `rel` below `base` (`mode`; an existing folder is no error) and gives an
// O_PATH descriptor of the last one. A link in the way fails with ELOOP, a file with ENOTDIR.
Result<UniqueFd> makeDirsBeneath(int base, std::string_view rel, mode_t mode = 0755);

// Calls `visit` with each entry name of the folder `dir` ("." and ".." left out) and a descriptor
// of that folder for *at() calls on the name. Fails only when the folder cannot be read.
Status forEachEntry(int dir, const std::function<void(int dirFd, std::string_view name)>& visit);

}  // namespace qv
