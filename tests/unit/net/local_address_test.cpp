/*
 * Checks which of the system's interface addresses are offered to other devices and which count as
 * the computer's own. The helpers v4 and v6 build interface entries from text, so no real network
 * is read except by the one isOwnAddress call without a list. pickLocalIP, lanAddresses and
 * isOwnAddress treat an IPv4 address mapped into IPv6 as that IPv4 address.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/local_address.hpp"

namespace qv {
namespace {

// With prefix false, the entry is one pickLocalIP passes over, even if it is a 192.168. address.
InterfaceAddress v4(const char* text, bool prefix = true) {
  InterfaceAddress a;
  a.family = AF_INET;
  a.hasPrefix = prefix;
  inet_pton(AF_INET, text, a.bytes);
  return a;
}

InterfaceAddress v6(const char* text) {
  InterfaceAddress a;
  a.family = AF_INET6;
  a.hasPrefix = true;
  inet_pton(AF_INET6, text, a.bytes);
  return a;
}

// Takes the first 192.168. or 10. address in list order, with no preference between the two, else
// the first usable one. Loopback, 169.254. and plain IPv6 addresses are not usable; if nothing
// else is left the result is empty.
TEST(PickLocalIP, FollowsTheSystemOrderWithThePrivatePrefixRule) {
  struct Case {
    std::vector<InterfaceAddress> addrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{v4("172.20.1.5"), v4("192.168.1.5")}, "192.168.1.5"},
      {{v4("10.0.0.2"), v4("192.168.1.5")}, "10.0.0.2"},
      {{v4("192.168.1.5"), v4("10.0.0.2")}, "192.168.1.5"},
      {{v4("100.64.0.1"), v4("172.20.1.5")}, "100.64.0.1"},  // "100." is not "10."
      {{v4("127.0.0.1"), v4("169.254.3.4")}, ""},
      {{v4("127.0.0.1")}, ""},
      {{v6("fe80::1"), v6("2001:db8::1")}, ""},
      {{v6("::ffff:192.168.9.9")}, "192.168.9.9"},
      {{v4("192.168.1.5", /*prefix=*/false), v4("172.16.0.3")}, "172.16.0.3"},
      {{v4("127.5.5.5"), v4("8.8.4.4")}, "8.8.4.4"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickLocalIP(c.addrs), c.want);
}

TEST(LanAddresses, PutsTheAdvertisedAddressFirstAndKeepsTheOthersInOrder) {
  EXPECT_EQ(lanAddresses({v4("172.20.1.5"), v4("127.0.0.1"), v4("192.168.1.5"), v4("169.254.3.4"),
                          v6("::ffff:100.64.0.1"), v4("172.20.1.5")}),
            (std::vector<std::string>{"192.168.1.5", "172.20.1.5", "100.64.0.1"}));
  EXPECT_EQ(lanAddresses({v4("127.0.0.1"), v6("fe80::1")}), std::vector<std::string>{});
}

TEST(IsOwnAddress, LoopbackAndEveryInterfaceAddressButNoOther) {
  const std::vector<InterfaceAddress> own = {v4("127.0.0.1"), v4("192.168.1.5"), v6("fe80::1"),
                                             v6("2001:db8::5")};
  struct Case {
    const char* ip;
    bool want;
  };
  // All of 127.x and ::1 are own without being listed. The zone in fe80::1%2 is ignored in the
  // comparison, and text that is no address gives false.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.3.4.5", true},
      {"::1", true},
      {"192.168.1.5", true},
      {"fe80::1%2", true},
      {"2001:db8::5", true},
      {"::ffff:192.168.1.5", true},
      {"192.168.1.6", false},
      {"2001:db8::6", false},
      {"::ffff:10.0.0.1", false},
      {"", false},
      {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOwnAddress(c.ip, own), c.want) << c.ip;
  EXPECT_TRUE(isOwnAddress("127.0.0.1"));  // the loopback needs no interface list
}

TEST(ServerUrl, JoinsAddressAndPort) {
  EXPECT_EQ(serverUrl("192.168.1.5", 5003), "http://192.168.1.5:5003");
  // An empty address is not replaced or refused; the host part just stays empty.
  EXPECT_EQ(serverUrl("", 5000), "http://:5000");
}

}  // namespace
}  // namespace qv
