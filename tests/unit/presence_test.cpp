/*
 * Checks the table of recently seen clients: what a request records, what the listing hides, and
 * when entries leave. recordClient files a request under the host part of its remote address,
 * GetClients lists the table, and sweepClients drops old entries. Some tests write to app.clients
 * directly, with times of their own, so that age and eviction can be checked without waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.hpp"

namespace qv {
namespace {

http::Request from(std::string remote) {
  http::Request r;
  r.remoteAddr = std::move(remote);
  return r;
}

// Sorted, so the expected lists do not depend on the order GetClients uses.
std::vector<std::string> listedIPs(const App& app) {
  std::vector<std::string> ips;
  for (const auto& c : app.GetClients()) ips.push_back(c.IP);
  std::sort(ips.begin(), ips.end());
  return ips;
}

TEST(Presence, RecordsTheHostPartAndHidesOnlyTheComputersOwnAddresses) {
  App app;
  for (const char* remote : {"192.168.1.7:5123", "[fe80::1%12]:40000", "127.0.0.1:1", "[::1]:2",
                             "127.0.0.2:3", "not-an-address", ""}) {
    app.recordClient(from(remote));
  }
  // Recorded: every non-empty address (unsplittable ones whole); listed: all but 127.0.0.1 and ::1.
  EXPECT_EQ(app.clients.size(), 6U);
  EXPECT_EQ(listedIPs(app),
            (std::vector<std::string>{"127.0.0.2", "192.168.1.7", "fe80::1%12", "not-an-address"}));
}

TEST(Presence, OneEntryPerAddressWithTheLatestTime) {
  App app;
  app.recordClient(from("192.168.1.7:1000"));
  const auto first = app.clients.at("192.168.1.7").activeMono;
  app.recordClient(from("192.168.1.7:2000"));
  EXPECT_EQ(app.clients.size(), 1U);
  // Not strictly greater, since two calls may read the same clock value.
  EXPECT_GE(app.clients.at("192.168.1.7").activeMono, first);
}

TEST(Presence, TableKeepsTheMostRecentlySeenWhenFull) {
  using namespace std::chrono_literals;
  App app;
  // Distinct for each index used here: 300 gives 10.0.1.44.
  const auto addr = [](std::size_t i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  const auto t0 = std::chrono::steady_clock::now() - 1h;
  // Entries are one second apart with addr(0) the oldest, which fixes the order of eviction.
  for (std::size_t i = 0; i < kClientTableLimit; ++i) {
    app.clients[addr(i)] = ClientInfo{addr(i), {}, t0 + i * 1s};
  }
  // A newcomer takes the place of the address seen longest ago.
  app.recordClient(from("192.168.1.7:1"));
  EXPECT_EQ(app.clients.size(), kClientTableLimit);
  EXPECT_EQ(app.clients.count(addr(0)), 0U);
  EXPECT_EQ(app.clients.count("192.168.1.7"), 1U);
  // One seen again is refreshed, not added: nothing gives way.
  app.recordClient(from(addr(1) + ":2"));
  EXPECT_EQ(app.clients.size(), kClientTableLimit);
  EXPECT_EQ(app.clients.count(addr(2)), 1U);
  // ...and counts as recent: the next newcomer evicts addr(2), not addr(1).
  app.recordClient(from("192.168.1.8:1"));
  EXPECT_EQ(app.clients.count(addr(1)), 1U);
  EXPECT_EQ(app.clients.count(addr(2)), 0U);

  // These lie in 10.1.x.x, apart from the 10.0.x.x entries, so each one is a newcomer and has to
  // push another out.
  for (std::size_t i = 0; i < 300; ++i)
    app.recordClient(from("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1"));
  EXPECT_EQ(app.clients.size(), kClientTableLimit);
  EXPECT_EQ(app.GetClients().size(), kClientTableLimit);
}

TEST(Presence, SweepRemovesOnlyEntriesOlderThanThirtySeconds) {
  using namespace std::chrono_literals;
  App app;
  const auto t0 = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  // Both entries share the wall time and differ in the steady one, so it is the steady time that
  // decides their age.
  app.clients["a"] = ClientInfo{"a", wall, t0};
  app.clients["b"] = ClientInfo{"b", wall, t0 + 1s};
  app.sweepClients(t0 + 30s);  // a is exactly 30 s old: stays
  EXPECT_EQ(app.clients.size(), 2U);
  // One nanosecond more takes a over the limit, while b is just past 29 s old and stays.
  app.sweepClients(t0 + 30s + 1ns);
  EXPECT_EQ(app.clients.count("a"), 0U);
  EXPECT_EQ(app.clients.count("b"), 1U);
  app.sweepClients(t0 + 60s);
  EXPECT_TRUE(app.clients.empty());
}

TEST(Presence, ClientJsonKeepsFieldOrder) {
  ClientInfo c{"10.0.0.9", std::chrono::system_clock::time_point{}, {}};
  const std::string text = jsonText(toJson(c));
  // Position 1 is right after the opening brace, so ip is the first field.
  EXPECT_EQ(text.find("\"ip\""), 1U);
  EXPECT_LT(text.find("\"ip\""), text.find("\"lastActive\""));
}

}  // namespace
}  // namespace qv
