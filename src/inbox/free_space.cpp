#include "inbox/free_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace qv {

std::optional<std::int64_t> freeSpace(int fd) {
  struct statvfs sv {};
  // No blocks at all: a file system that keeps no count (ramfs, some FUSE), not a full one.
  if (::fstatvfs(fd, &sv) != 0 || sv.f_blocks == 0) return std::nullopt;
  return static_cast<std::int64_t>(sv.f_bavail) * static_cast<std::int64_t>(sv.f_frsize);
}

bool isNoSpace(const Error& e) {
  return e.code == std::errc::no_space_on_device || e.code.value() == EDQUOT;
}

bool SpaceFloor::roomFor(int fd, std::int64_t incoming) const {
  if (keepFree_ <= 0) return true;
  const std::optional<std::int64_t> free = freeSpace(fd);
  return !free || *free - incoming >= keepFree_;
}

bool SpaceFloor::stillAbove(int fd, std::int64_t size) {
  if (keepFree_ <= 0 || size - checkedAt_ < kCheckEvery) return true;
  checkedAt_ = size;
  return roomFor(fd, 0);
}

}  // namespace qv
