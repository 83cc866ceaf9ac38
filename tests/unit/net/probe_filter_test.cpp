// Which discovery probes are answered: real sources only, and one source a few times a second.
#include "net/probe_filter.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The source of a datagram from `ip` (v4 or v6 text) as the socket reports it.
ProbeSource source(const std::string& ip, std::uint16_t* port = nullptr, std::uint16_t p = 40000) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.find(':') == std::string::npos) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(p);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in.sin_addr), 1) << ip;
    std::memcpy(&ss, &in, sizeof in);
    len = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(p);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr), 1) << ip;
    std::memcpy(&ss, &in6, sizeof in6);
    len = sizeof in6;
  }
  ProbeSource out{};
  std::uint16_t got = 0;
  EXPECT_TRUE(probeSourceOf(reinterpret_cast<const sockaddr*>(&ss), len, out, got));
  EXPECT_EQ(got, p);
  if (port) *port = got;
  return out;
}

std::uint32_t v4(const char* ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip, &a);
  return a.s_addr;
}

TEST(ProbeSource, OnlyAddressesARealSenderCanHave) {
  const std::vector<std::uint32_t> broadcasts = {v4("192.168.77.255"), v4("10.255.255.255")};
  const struct {
    const char* ip;
    std::uint16_t port;
    bool allowed;
  } cases[] = {
      {"192.168.77.2", 40000, true},
      {"::ffff:192.168.77.2", 40000, true},  // the same sender through the dual-stack socket
      {"fe80::1", 40000, true},
      {"2001:db8::7", 5001, true},
      {"127.0.0.1", 40000, true},
      {"192.168.77.2", 0, false},  // port 0: no one can answer there
      {"0.0.0.0", 40000, false},
      {"0.1.2.3", 40000, false},
      {"::ffff:0.0.0.0", 40000, false},
      {"::", 40000, false},
      {"224.0.0.251", 40000, false},
      {"239.255.255.250", 40000, false},
      {"::ffff:224.0.0.1", 40000, false},
      {"ff02::1", 40000, false},
      {"255.255.255.255", 40000, false},
      {"::ffff:255.255.255.255", 40000, false},
      {"192.168.77.255", 40000, false},  // a local subnet's broadcast address
      {"::ffff:10.255.255.255", 40000, false},
      {"192.168.78.255", 40000, true},  // another subnet's: an ordinary host there
      {"223.255.255.254", 40000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isProbeSourceAllowed(source(c.ip, nullptr, c.port == 0 ? 0 : c.port), c.port, broadcasts),
              c.allowed)
        << c.ip << " port " << c.port;
  }
  // Neither an unknown family nor a short address is a source.
  sockaddr_in shortAddr{};
  shortAddr.sin_family = AF_INET;
  ProbeSource out{};
  std::uint16_t port = 0;
  EXPECT_FALSE(probeSourceOf(reinterpret_cast<const sockaddr*>(&shortAddr), 4, out, port));
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(probeSourceOf(&unix, sizeof unix, out, port));
}

TEST(ProbeRateLimiter, TenASecondPerSourceLoopbackExempt) {
  ProbeRateLimiter limiter;
  const auto t0 = ProbeRateLimiter::Clock::time_point{} + 1h;
  const ProbeSource a = source("192.168.77.2");
  const ProbeSource b = source("::ffff:192.168.77.3");
  const auto answered = [&](const ProbeSource& s, int probes, auto at) {
    int n = 0;
    for (int i = 0; i < probes; ++i) n += limiter.allow(s, at) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(answered(a, 100, t0), 10);  // a burst of ten, then nothing
  EXPECT_EQ(answered(b, 100, t0), 10);  // counted per source
  EXPECT_EQ(answered(a, 100, t0 + 100ms), 1);
  EXPECT_EQ(answered(a, 100, t0 + 1100ms), 10);  // a second later: ten again
  // A steady sender gets ten a second, however fast it sends.
  int steady = 0;
  for (int ms = 0; ms < 3000; ms += 10) steady += answered(a, 1, t0 + 10s + std::chrono::milliseconds(ms));
  EXPECT_LE(steady, 10 + 30);
  EXPECT_GE(steady, 30);
  for (const char* lo : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(answered(source(lo), 100, t0), 100) << lo;
  }
}

TEST(ProbeRateLimiter, TableStaysBounded) {
  ProbeRateLimiter limiter;
  const auto t0 = ProbeRateLimiter::Clock::time_point{} + 1h;
  const auto addr = [](int i) {
    return source("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  };
  // Spoofed sources, each once: the table fills, then newcomers wait while every entry is busy.
  int answered = 0;
  for (int i = 0; i < 1000; ++i) answered += limiter.allow(addr(i), t0) ? 1 : 0;
  EXPECT_EQ(limiter.tracked(), ProbeRateLimiter::kTableLimit);
  EXPECT_EQ(answered, static_cast<int>(ProbeRateLimiter::kTableLimit));
  // A tenth of a second later every bucket is full again: idle entries make room.
  EXPECT_TRUE(limiter.allow(addr(5000), t0 + 100ms));
  EXPECT_EQ(limiter.tracked(), 1u);
  // Loopback never takes a place.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.allow(source("127.0.0.1"), t0));
  EXPECT_EQ(limiter.tracked(), 1u);
}

}  // namespace
}  // namespace qv
