/*
 * Decides whether a discovery probe gets a reply, by where it claims to come from and how often
 * that source has asked. probeSourceOf brings both address families into one 16-byte form, which
 * the address checks and the limiter's table share. The limiter keeps a token bucket per source
 * and takes the time from its caller. It changes its table without a lock, so calls on one limiter
 * must not overlap.
 */
#include "net/probe_filter.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMappedV4(const ProbeSource& a) {
  return std::memcmp(a.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// The IPv4 address of a mapped source, in network byte order.
std::uint32_t v4Of(const ProbeSource& a) {
  std::uint32_t v = 0;
  std::memcpy(&v, a.data() + 12, 4);
  return v;
}

}  // namespace

// The length is checked before each copy, and copying into a local struct avoids relying on the
// alignment of `addr`. On false, `out` is all zeros and `port` is untouched.
bool probeSourceOf(const sockaddr* addr, socklen_t len, ProbeSource& out, std::uint16_t& port) {
  out.fill(0);
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    std::memcpy(out.data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(out.data() + 12, &in.sin_addr, 4);
    port = ntohs(in.sin_port);
    return true;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    std::memcpy(out.data(), &in6.sin6_addr, 16);
    port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

std::vector<std::uint32_t> interfaceBroadcasts() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // The flag has to be tested first: on Linux ifa_broadaddr shares its storage with the peer
    // address of a point-to-point link.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST)) continue;
    if (!i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    sockaddr_in b{};
    std::memcpy(&b, i->ifa_broadaddr, sizeof b);
    out.push_back(b.sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

bool isProbeSourceAllowed(const ProbeSource& addr, std::uint16_t port,
                          std::span<const std::uint32_t> broadcasts) {
  if (port == 0) return false;
  if (isMappedV4(addr)) {
    const std::uint32_t v4 = v4Of(addr);
    const std::uint8_t first = addr[12];
    if (first == 0) return false;                    // 0.0.0.0/8: "this network", never a sender
    if (first >= 224 && first <= 239) return false;  // multicast
    if (v4 == 0xffffffffu) return false;             // limited broadcast
    // Both sides are in network byte order, so they compare without conversion.
    return std::find(broadcasts.begin(), broadcasts.end(), v4) == broadcasts.end();
  }
  if (addr[0] == 0xff) return false;                                                    // multicast
  return std::any_of(addr.begin(), addr.end(), [](std::uint8_t b) { return b != 0; });  // not ::
}

bool isLoopbackSource(const ProbeSource& addr) {
  if (isMappedV4(addr)) return addr[12] == 127;
  static constexpr ProbeSource kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return addr == kV6Loopback;
}

std::size_t ProbeRateLimiter::Hash::operator()(const ProbeSource& a) const {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, a.data(), 8);
  std::memcpy(&lo, a.data() + 8, 8);
  // A mapped IPv4 source has a zero `hi`, so its hash rests on `lo` alone. Collisions cost only
  // time, since the map compares whole addresses.
  return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ULL ^ lo);
}

double ProbeRateLimiter::refilled(const Bucket& b, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  return std::min(kBurst, b.tokens + std::max(0.0, seconds) * kPerSecond);
}

bool ProbeRateLimiter::makeRoom(Clock::time_point now) {
  // A source whose bucket is full again is no different from one never seen.
  std::erase_if(buckets_, [&](const auto& e) { return refilled(e.second, now) >= kBurst; });
  return buckets_.size() < kTableLimit;
}

// Known sources are looked up before the size check, so a full table never shuts them out. A
// refusal takes no token and still stores the refilled fraction, so repeated asking does not delay
// the next reply.
bool ProbeRateLimiter::allow(const ProbeSource& source, Clock::time_point now) {
  if (isLoopbackSource(source)) return true;
  if (const auto it = buckets_.find(source); it != buckets_.end()) {
    Bucket& b = it->second;
    b.tokens = refilled(b, now);
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }
  if (buckets_.size() >= kTableLimit && !makeRoom(now)) return false;
  // This reply uses the first token. Nine more may follow at the same instant, then one every 0.1
  // s.
  buckets_.emplace(source, Bucket{kBurst - 1, now});
  return true;
}

}  // namespace qv
