#pragma once
// The client table: the devices that reached the service lately, by address. It owns its lock and
// its cap, and leaves this computer's own addresses out of what it shows.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "receivers/client_info.hpp"

namespace qv {

// The table holds at most this many addresses, the one seen longest ago giving way: a host that
// sends from thousands of addresses cannot grow it (or the lists made from it).
inline constexpr std::size_t kClientTableLimit = 256;
// A client not seen for longer is forgotten by the next sweep.
inline constexpr std::chrono::seconds kClientTimeout{30};

class ClientRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // `ownAddress` gives the address this computer advertises; list() leaves it out, with
  // 127.0.0.1 and ::1.
  explicit ClientRegistry(std::function<std::string()> ownAddress);

  // Notes the host of `remoteAddr` ("host:port", "[host]:port"; anything else whole) as seen now,
  // or at the times given.
  void seen(std::string_view remoteAddr);
  void seen(std::string_view remoteAddr, WallTime wall, Clock::time_point mono);
  // Forgets every client seen more than kClientTimeout before `now`.
  void sweep(Clock::time_point now);

  // Every client but this computer's own addresses, in no order; a copy.
  [[nodiscard]] std::vector<ClientInfo> list() const;
  // All entries, own addresses included.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::optional<ClientInfo> find(std::string_view ip) const;

 private:
  std::function<std::string()> ownAddress_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ClientInfo> clients_;  // guarded by mu_
};

// The host of a peer address as the table keys it: "host:port" and "[host]:port" give the host,
// anything else stands whole.
std::string clientHost(std::string_view remoteAddr);

}  // namespace qv
