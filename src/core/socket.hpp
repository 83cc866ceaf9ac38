#pragma once
// A socket on every local address, the way both listeners of the program want it.

#include <cstdint>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qv {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to `port` on every local address: IPv6 with
// IPv4 mapped in, so IPv4 peers and broadcasts arrive too, or IPv4 alone where the system has no
// IPv6. `reuseAddress` sets SO_REUSEADDR. Fails with "socket: <reason>" or "bind: <reason>".
Result<UniqueFd> bindEveryAddress(int type, std::uint16_t port, bool reuseAddress = false);

}  // namespace qv
