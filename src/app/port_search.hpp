#pragma once
// The HTTP port: the first one free from a start.

#include <cstdint>

namespace qv {

// The first port from `start` to start+99 that a listening socket can bind on every address;
// 0 when none. The port is only known to be free at that moment.
std::int64_t findAvailablePort(std::int64_t start);

}  // namespace qv
