#include "app/port_search.hpp"

#include <sys/socket.h>

#include "core/socket.hpp"

namespace qv {

std::int64_t findAvailablePort(std::int64_t start) {
  for (std::int64_t port = start; port < start + 100; ++port) {
    if (port <= 0 || port > 65535) continue;
    // SO_REUSEADDR as the HTTP listener itself uses it: connections of an earlier run still in
    // TIME_WAIT must not push the service off its usual port. A live listener still refuses the bind.
    Result<UniqueFd> fd = bindEveryAddress(SOCK_STREAM, static_cast<std::uint16_t>(port), true);
    if (fd && ::listen(fd->get(), 1) == 0) return port;
  }
  return 0;
}

}  // namespace qv
