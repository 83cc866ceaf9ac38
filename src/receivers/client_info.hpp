#pragma once
// One client device seen lately.

#include <chrono>
#include <string>

#include "core/json.hpp"
#include "core/timefmt.hpp"

namespace qv {

struct ClientInfo {
  std::string ip;
  WallTime lastActive;                               // shown
  std::chrono::steady_clock::time_point activeMono;  // ages are measured on this clock
};

// {"ip","lastActive"} in this order.
Json toJson(const ClientInfo& c);

}  // namespace qv
