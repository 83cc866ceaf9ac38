/*
 * Logs who was refused and the inbox's free-space floor, then sends the error reply.
 */
#include "receivers/upload_space.hpp"

#include <cstdint>

#include "http/routing.hpp"

namespace qv {

void refuseNoSpace(ServiceContext& ctx, http::Response& w, std::string_view sender, int status) {
  // Integer division: a fraction is dropped.
  const std::int64_t floorMiB = ctx.inbox.minFreeBytes() / kMiB;
  ctx.log.printf("磁盘空间不足，拒绝接收: from={} minFreeMiB={}", sender, floorMiB);
  http::httpError(w, kNoSpaceMessage, status);
}

}  // namespace qv
