/*
 * Checks the table of recently seen clients: which addresses it records, which it lists, and which
 * entries give way when it is full or swept. Tests feed seen() with remote addresses, some with
 * explicit times, and read the result through size(), find() and list(). The distinction matters,
 * since size() and find() also cover the computer's own addresses, which list() leaves out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "receivers/client_registry.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A registry whose own advertised address is 192.168.1.50.
ClientRegistry registry() {
  return ClientRegistry([] { return std::string("192.168.1.50"); });
}

// Sorted, so that the expected lists do not depend on the order in which the table returns its
// entries.
std::vector<std::string> listedIPs(const ClientRegistry& clients) {
  std::vector<std::string> ips;
  for (const auto& c : clients.list()) ips.push_back(c.ip);
  std::sort(ips.begin(), ips.end());
  return ips;
}

TEST(Presence, RecordsTheHostPartAndHidesOnlyTheComputersOwnAddresses) {
  ClientRegistry clients = registry();
  // Eight inputs give seven entries because the empty one is ignored; hiding three of those leaves
  // the four listed below.
  for (const char* remote : {"192.168.1.7:5123", "[fe80::1%12]:40000", "127.0.0.1:1", "[::1]:2",
                             "127.0.0.2:3", "192.168.1.50:4", "not-an-address", ""}) {
    clients.seen(remote);
  }
  // Recorded: every non-empty address (unsplittable ones whole); listed: all but 127.0.0.1, ::1
  // and the advertised address.
  EXPECT_EQ(clients.size(), 7U);
  EXPECT_EQ(listedIPs(clients),
            (std::vector<std::string>{"127.0.0.2", "192.168.1.7", "fe80::1%12", "not-an-address"}));
}

TEST(Presence, OneEntryPerAddressWithTheLatestTime) {
  ClientRegistry clients = registry();
  clients.seen("192.168.1.7:1000");
  const auto first = clients.find("192.168.1.7")->activeMono;
  clients.seen("192.168.1.7:2000");
  EXPECT_EQ(clients.size(), 1U);
  // Not strictly greater, because both calls may fall on the same clock tick.
  EXPECT_GE(clients.find("192.168.1.7")->activeMono, first);
}

TEST(Presence, TableKeepsTheMostRecentlySeenWhenFull) {
  ClientRegistry clients = registry();
  const auto addr = [](std::size_t i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  // Starting an hour back and adding a second per entry keeps the filled entries older than the
  // newcomers below, as long as the limit stays under 3600. It also makes addr(0) the oldest and
  // addr(1) the next.
  const auto t0 = std::chrono::steady_clock::now() - 1h;
  for (std::size_t i = 0; i < kClientTableLimit; ++i) clients.seen(addr(i), {}, t0 + i * 1s);
  ASSERT_EQ(clients.size(), kClientTableLimit);
  // A newcomer takes the place of the address seen longest ago.
  clients.seen("192.168.1.7:1");
  EXPECT_EQ(clients.size(), kClientTableLimit);
  EXPECT_FALSE(clients.find(addr(0)));
  EXPECT_TRUE(clients.find("192.168.1.7"));
  // One seen again is refreshed, not added: nothing gives way.
  clients.seen(addr(1) + ":2");
  EXPECT_EQ(clients.size(), kClientTableLimit);
  EXPECT_TRUE(clients.find(addr(2)));
  // ...and counts as recent: the next newcomer evicts addr(2), not addr(1).
  clients.seen("192.168.1.8:1");
  EXPECT_TRUE(clients.find(addr(1)));
  EXPECT_FALSE(clients.find(addr(2)));

  // Many newcomers in a row must each push one out, so the size never passes the limit.
  for (std::size_t i = 0; i < 300; ++i)
    clients.seen("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1");
  EXPECT_EQ(clients.size(), kClientTableLimit);
  EXPECT_EQ(clients.list().size(), kClientTableLimit);
}

TEST(Presence, SweepRemovesOnlyEntriesOlderThanThirtySeconds) {
  ClientRegistry clients = registry();
  const auto t0 = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  // Both entries get the same wall time, so only the monotonic time can decide which one is swept.
  clients.seen("a", wall, t0);
  clients.seen("b", wall, t0 + 1s);
  clients.sweep(t0 + 30s);  // a is exactly 30 s old: stays
  EXPECT_EQ(clients.size(), 2U);
  clients.sweep(t0 + 30s + 1ns);
  EXPECT_FALSE(clients.find("a"));
  EXPECT_TRUE(clients.find("b"));
  // "b" was seen at t0 + 1s and is now 59 s old.
  clients.sweep(t0 + 60s);
  EXPECT_EQ(clients.size(), 0U);
}

TEST(Presence, ClientJsonKeepsFieldOrder) {
  ClientInfo c{"10.0.0.9", std::chrono::system_clock::time_point{}, {}};
  const std::string text = jsonText(toJson(c));
  // Position 1 is right after the opening brace, so "ip" is the first key.
  EXPECT_EQ(text.find("\"ip\""), 1U);
  EXPECT_LT(text.find("\"ip\""), text.find("\"lastActive\""));
}

}  // namespace
}  // namespace qv
