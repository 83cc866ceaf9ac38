#pragma once
// Room on the disk for what a sender brings: the floor every way in checks before a body of known
// size and while bytes arrive, and the one answer they all give when there is no room.

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "http/http.hpp"
#include "inbox/free_space.hpp"
#include "receivers/service_context.hpp"

namespace qv {

inline constexpr std::string_view kNoSpaceMessage = "insufficient storage";

// The floor as set now, for a file that already holds `from` bytes.
SpaceFloor spaceFloor(const ServiceContext& ctx, std::int64_t from = 0);

// One log line naming the sender, then `status` (507 unless the peer's protocol needs another)
// with "insufficient storage".
void refuseNoSpace(ServiceContext& ctx, http::Response& w, std::string_view sender, int status = 507);

}  // namespace qv
