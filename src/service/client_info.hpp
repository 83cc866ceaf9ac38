#pragma once
// One client device seen lately.

#include <chrono>
#include <string>

#include "core/json.hpp"
#include "core/timefmt.hpp"

namespace qv {

// The client table holds at most this many addresses, the one seen longest ago giving way: a
// host that sends from thousands of addresses cannot grow it (or the lists made from it).
inline constexpr std::size_t kClientTableLimit = 256;

struct ClientInfo {
  std::string IP;
  WallTime LastActive;                               // shown
  std::chrono::steady_clock::time_point activeMono;  // ages are measured on this clock
};

// {"ip","lastActive"} in this order.
Json toJson(const ClientInfo& c);

}  // namespace qv
