#pragma once
// The one answer every way in gives when the disk has no room for what a sender brings (the floor
// itself is the inbox's: Inbox::spaceFloor).

#include <string_view>

#include "http/http.hpp"
#include "receivers/service_context.hpp"

namespace qv {

inline constexpr std::string_view kNoSpaceMessage = "insufficient storage";

// One log line naming the sender, then `status` (507 unless the peer's protocol needs another)
// with "insufficient storage".
void refuseNoSpace(ServiceContext& ctx, http::Response& w, std::string_view sender, int status = 507);

}  // namespace qv
