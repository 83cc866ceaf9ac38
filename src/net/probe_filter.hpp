#pragma once
// Which discovery probes get a reply. A UDP source address is not proven, so a LAN host can make the
// responder send replies to anyone: it answers no source that cannot be a real sender, and one
// source at most a few times a second.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace qv {

// An IPv6 address, IPv4 ones in their mapped form (::ffff:a.b.c.d).
using ProbeSource = std::array<std::uint8_t, 16>;

// The address of `addr` (AF_INET or AF_INET6); false for any other family or a short length.
bool probeSourceOf(const sockaddr* addr, socklen_t len, ProbeSource& out, std::uint16_t& port);

// The IPv4 broadcast addresses of this computer's interfaces (in network byte order).
std::vector<std::uint32_t> interfaceBroadcasts();

// False for a source no real sender has: port 0, an unspecified address (0.0.0.0/8, ::), a
// multicast address (224.0.0.0/4, ff00::/8), the limited broadcast 255.255.255.255 or the
// broadcast address of one of `broadcasts` (network byte order); IPv4-mapped forms alike.
bool isProbeSourceAllowed(const ProbeSource& addr, std::uint16_t port,
                          std::span<const std::uint32_t> broadcasts);

// 127.0.0.0/8, ::1 and their mapped forms: no LAN host can send from these.
bool isLoopbackSource(const ProbeSource& addr);

// Replies per source address: a bucket of kBurst that refills at kPerSecond. Loopback sources are
// not counted. The table holds at most kTableLimit sources; a source whose bucket is full again
// holds no state and gives way first, and while every entry is still busy a new source waits.
class ProbeRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // A phone asks once or a few times while it searches; ten a second is more than any does.
  static constexpr double kPerSecond = 10;
  static constexpr double kBurst = 10;
  // Enough for every phone on a LAN; a host cycling through spoofed sources cannot grow it further.
  static constexpr std::size_t kTableLimit = 256;

  // True when a reply to `source` may go out at `now` (and counts it).
  bool allow(const ProbeSource& source, Clock::time_point now);
  [[nodiscard]] std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  struct Hash {
    std::size_t operator()(const ProbeSource& a) const;
  };
  static double refilled(const Bucket& b, Clock::time_point now);
  bool makeRoom(Clock::time_point now);

  std::unordered_map<ProbeSource, Bucket, Hash> buckets_;
};

}  // namespace qv
