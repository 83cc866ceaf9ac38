#pragma once
// The engine's connection caps, apart from its I/O: how many connections the descriptors allow,
// which address and network a peer counts against, and notes that may repeat quickly.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace qv::http::engine {

// Connections that fit in `fileLimit` descriptors. Every connection holds a socket and a running
// handler up to kFdsPerHandler more, but handlers are bounded by the lanes: with few connections
// each may be handled, with many only the lanes' worth are.
std::size_t connectionCap(std::size_t fileLimit, std::size_t handlers);

// Of the connection cap, and of each lane, the part kept for addresses that hold few connections.
inline constexpr std::size_t kConnectionReserveShare = 8;
inline constexpr std::size_t kLaneReserveShare = 4;

// The peer's address without the port; IPv4-mapped IPv6 peers count as their IPv4 address.
std::string peerKey(const boost::asio::ip::address& a);
// The peer's network: its IPv4 /24 (mapped IPv6 included) or its IPv6 /64, where one host's many
// addresses usually lie.
std::string networkKey(const boost::asio::ip::address& a);

struct PeerId {
  std::string address;  // counted against maxPerPeer
  std::string network;  // counted against maxPerNetwork
};

// A note that may repeat quickly: the first goes out, then at most one per kNoteEvery with the
// number held back. I/O thread only.
class NoteLimiter {
 public:
  std::optional<std::string> pass(std::string text);

 private:
  std::chrono::steady_clock::time_point next_{};
  std::size_t held_ = 0;
};

}  // namespace qv::http::engine
