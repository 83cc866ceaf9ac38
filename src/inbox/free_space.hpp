#pragma once
// The free-space floor: received bytes may not leave less than this free on the upload folder's
// file system, so one sender cannot fill the disk the rest of the computer lives on.

#include <cstdint>
#include <optional>

#include "core/result.hpp"

namespace qv {

inline constexpr std::int64_t kMiB = 1 << 20;
inline constexpr std::int64_t kDefaultMinFreeMiB = 512;

// Bytes free to an ordinary writer on the file system of `fd` (any descriptor on it); nullopt when
// the system cannot tell.
std::optional<std::int64_t> freeSpace(int fd);

// Whether a failure is the disk being full: ENOSPC (which the floor gives too) or EDQUOT.
bool isNoSpace(const Error& e);

class SpaceFloor {
 public:
  // How far apart (in bytes written) a growing file checks the floor.
  static constexpr std::int64_t kCheckEvery = 8 * kMiB;

  // `keepFree`: the bytes to leave free; 0 turns the floor off.
  explicit SpaceFloor(std::int64_t keepFree = 0, std::int64_t from = 0)
      : keepFree_(keepFree), checkedAt_(from) {}

  // Whether `incoming` more bytes on the file system of `fd` leave the floor free. A file system
  // that cannot tell its free space is given the benefit of the doubt.
  [[nodiscard]] bool roomFor(int fd, std::int64_t incoming) const;

  // After the file `fd` grew to `size` bytes: false once the floor has been crossed.
  bool stillAbove(int fd, std::int64_t size);

 private:
  std::int64_t keepFree_;
  std::int64_t checkedAt_;
};

}  // namespace qv
