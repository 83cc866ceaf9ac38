#include "receivers/upload_space.hpp"

#include "http/routing.hpp"

namespace qv {

SpaceFloor spaceFloor(const ServiceContext& ctx, std::int64_t from) {
  return SpaceFloor(ctx.minFreeBytes.load(), from);
}

void refuseNoSpace(ServiceContext& ctx, http::Response& w, std::string_view sender, int status) {
  const std::int64_t floorMiB = ctx.minFreeBytes.load() / kMiB;
  ctx.log.printf("磁盘空间不足，拒绝接收: from={} minFreeMiB={}", sender, floorMiB);
  http::httpError(w, kNoSpaceMessage, status);
}

}  // namespace qv
