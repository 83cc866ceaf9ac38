/*
 * Checks how the computer's IPv4 addresses are classified, ranked and chosen for advertising,
 * using hand-written candidates instead of real interfaces. linkKindOf turns facts about a link
 * into a kind, rankAddresses orders candidates by kind, route and range, and chooseAdvertised
 * takes a ranked list and applies the user's wish. addressOnInterface and addressForLocal then
 * pick the address to tell one particular peer. Most checks are tables whose rows carry a label or
 * input that is printed on failure.
 */
#include <gtest/gtest.h>

#include "net/address_choice.hpp"

namespace qv {
namespace {

// Fixes the prefix length at 24 and leaves the interface index at its default, so it suits the
// ranking and choosing tests. AddressForPeer depends on both values and spells its candidates out
// in full.
AddressCandidate cand(const char* iface, LinkKind kind, const char* address, bool defaultRoute = false) {
  return AddressCandidate{iface, kind, address, 24, defaultRoute};
}

std::vector<std::string> addresses(const std::vector<AddressCandidate>& cs) {
  std::vector<std::string> out;
  out.reserve(cs.size());
  for (const auto& c : cs) out.push_back(c.address);
  return out;
}

constexpr LinkKind wifi = LinkKind::wifi;
constexpr LinkKind wired = LinkKind::wired;
constexpr LinkKind vpn = LinkKind::vpn;
constexpr LinkKind virt = LinkKind::virtualNet;

TEST(RankAddresses, PutsTheReachableAddressFirst) {
  struct Case {
    const char* computer;
    std::vector<AddressCandidate> system;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"home LAN and a container bridge",
       {cand("docker0", virt, "172.17.0.1"), cand("wlan0", wifi, "192.168.1.5", true)},
       {"192.168.1.5", "172.17.0.1"}},
      {"full VPN listed before the LAN",
       {cand("tun0", vpn, "10.8.0.2", true), cand("eth0", wired, "192.168.1.5")},
       {"192.168.1.5", "10.8.0.2"}},
      {"split VPN listed before the LAN",
       {cand("tun0", vpn, "10.8.0.2"), cand("eth0", wired, "192.168.1.5", true)},
       {"192.168.1.5", "10.8.0.2"}},
      {"phone hotspot and a VPN",
       {cand("tun0", vpn, "10.8.0.2", true), cand("wlan0", wifi, "172.20.10.4")},
       {"172.20.10.4", "10.8.0.2"}},
      {"phone hotspot and a container bridge listed first",
       {cand("docker0", virt, "172.17.0.1"), cand("wlan0", wifi, "172.20.10.4", true)},
       {"172.20.10.4", "172.17.0.1"}},
      {"a 10. network listed before the default route's 172.16 LAN",
       {cand("eth1", wired, "10.0.5.7"), cand("eth0", wired, "172.16.3.9", true)},
       {"172.16.3.9", "10.0.5.7"}},
      {"no default route: 192.168, 10, 172.16, others",
       {cand("a", wired, "100.64.0.1"), cand("b", wired, "172.20.0.2"), cand("c", wired, "10.1.1.1"),
        cand("d", wired, "192.168.7.7")},
       {"192.168.7.7", "10.1.1.1", "172.20.0.2", "100.64.0.1"}},
      {"ties keep the system's order",
       {cand("eth1", wired, "192.168.2.2"), cand("wlan0", wifi, "192.168.1.5"),
        cand("virbr0", virt, "192.168.122.1"), cand("br-1", virt, "172.18.0.1")},
       {"192.168.2.2", "192.168.1.5", "192.168.122.1", "172.18.0.1"}},
      {"a single ordinary address stays first", {cand("eth0", wired, "192.168.1.5")}, {"192.168.1.5"}},
      {"172.15 and 172.32 are not private",
       {cand("a", wired, "172.32.0.1"), cand("b", wired, "172.15.0.1"), cand("c", wired, "172.31.0.1")},
       {"172.31.0.1", "172.32.0.1", "172.15.0.1"}},
      {"only tunnels and bridges: the default route first among them",
       {cand("docker0", virt, "172.17.0.1"), cand("wg0", vpn, "10.9.0.2", true)},
       {"10.9.0.2", "172.17.0.1"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    // Compares the whole list, so an address that is lost or repeated fails as well as one out of
    // place.
    EXPECT_EQ(addresses(rankAddresses(c.system)), c.want) << c.computer;
  }
}

TEST(RankAddresses, AgreesWithTheOldRuleWhereItHadNoTunnelOrRouteToWeigh) {
  // The old rule: the first 192.168./10. address, else the first. One plain LAN plus others that
  // lose anyway must give the same address.
  EXPECT_EQ(rankAddresses({cand("eth0", wired, "172.20.1.5"), cand("wlan0", wifi, "192.168.1.5")})[0].address,
            "192.168.1.5");
  EXPECT_EQ(rankAddresses({cand("eth0", wired, "100.64.0.1"), cand("wlan0", wifi, "172.20.1.5")})[0].address,
            "172.20.1.5");
  EXPECT_EQ(
      rankAddresses({cand("eth0", wired, "10.0.0.2", true), cand("wlan0", wifi, "192.168.1.5")})[0].address,
      "10.0.0.2");
}

TEST(ChooseAdvertised, TakesTheWishWhenItMatchesElseTheBestWithAReason) {
  const std::vector<AddressCandidate> ranked = {
      cand("wlan0", wifi, "192.168.1.5", true), cand("wlan0", wifi, "192.168.1.6"),
      cand("eth0", wired, "10.0.0.2"), cand("tun0", vpn, "10.8.0.2")};
  struct Case {
    std::string_view advertise;
    // Where the wish came from; it is quoted in the reason, as in "--address=tun0".
    std::string_view source;
    std::string address;
    bool automatic;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", "advertise", "192.168.1.5", true, "holds the default route"},
      {"eth0", "advertise", "10.0.0.2", false, "chosen: advertise=eth0"},
      {"wlan0", "advertise", "192.168.1.5", false, "chosen: advertise=wlan0"},
      {"192.168.1.6", "advertise", "192.168.1.6", false, "chosen: advertise=192.168.1.6"},
      {"tun0", "--address", "10.8.0.2", false, "chosen: --address=tun0"},
      {"eth9", "advertise", "192.168.1.5", true,
       "holds the default route (advertise=eth9 matches no interface)"},
      {"10.0.0", "--address", "192.168.1.5", true,
       "holds the default route (--address=10.0.0 matches no interface)"},
      {"a\nb", "advertise", "192.168.1.5", true,
       "holds the default route (advertise=a\\nb matches no interface)"},
  };
  for (const auto& c : cases) {
    const AdvertisedChoice got = chooseAdvertised(ranked, c.advertise, c.source);
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(got.chosen.has_value()) << c.advertise;
    EXPECT_EQ(got.chosen->address, c.address) << c.advertise;
    EXPECT_EQ(got.automatic, c.automatic) << c.advertise;
    EXPECT_EQ(got.why, c.why) << c.advertise;
  }
}

TEST(ChooseAdvertised, ExplainsAutomaticChoicesWithoutADefaultRoute) {
  EXPECT_EQ(chooseAdvertised({cand("eth0", wired, "10.0.0.2")}, "").why,
            "a 10. LAN address, no default route");
  EXPECT_EQ(chooseAdvertised({cand("eth0", wired, "100.64.0.1")}, "").why,
            "the first address the system lists");
  // The tunnel holds the default route, yet the reason names the lack of an ordinary network, not
  // the route.
  EXPECT_EQ(chooseAdvertised({cand("tun0", vpn, "10.8.0.2", true)}, "").why, "only a VPN network is up");
  // With no candidates there is nothing to choose, but the result still counts as automatic and
  // still reports the unmatched wish. The source is left out here and defaults to "advertise".
  const AdvertisedChoice none = chooseAdvertised({}, "wlan0");
  EXPECT_FALSE(none.chosen.has_value());
  EXPECT_TRUE(none.automatic);
  EXPECT_EQ(none.why, "no IPv4 network is up (advertise=wlan0 matches no interface)");
}

TEST(AddressForPeer, NamesTheAddressThePeerUsed) {
  // The last two numbers are the prefix length and the interface index. eth0 has two addresses
  // under index 2 with different prefixes, so the peer's subnet has to decide between them.
  const std::vector<AddressCandidate> cs = {{"eth0", wired, "192.168.1.5", 24, true, 2},
                                            {"eth0", wired, "10.1.0.5", 16, false, 2},
                                            {"tun0", vpn, "10.8.0.2", 24, false, 5},
                                            {"wlan0", wifi, "172.20.10.2", 28, false, 7}};
  struct Case {
    unsigned index;
    const char* peer;
    const char* want;
  };
  const std::vector<Case> cases = {
      {2, "192.168.1.77", "192.168.1.5"},  // the interface's address on the peer's subnet
      {2, "10.1.200.3", "10.1.0.5"},
      {2, "172.31.0.1", "192.168.1.5"},  // on none of them: the interface's first
      {7, "172.20.10.1", "172.20.10.2"},
      {5, "10.8.0.1", "10.8.0.2"},
      {1, "127.0.0.1", "192.168.9.9"},     // loopback holds no candidate: the fallback
      {0, "192.168.1.77", "192.168.9.9"},  // the system did not say
      {9, "192.168.1.77", "192.168.9.9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addressOnInterface(cs, c.index, c.peer, "192.168.9.9"), c.want) << c.peer;

  // The first argument is the address a connection arrived on. It is returned unless it is
  // loopback, anywhere in 127.x or ::1, or empty; then the second argument stands in, and that may
  // itself be empty.
  EXPECT_EQ(addressForLocal("172.20.10.2", "192.168.1.5"), "172.20.10.2");
  EXPECT_EQ(addressForLocal("127.0.0.1", "192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(addressForLocal("127.8.0.1", "192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(addressForLocal("::1", "192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(addressForLocal("", "192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(addressForLocal("", ""), "");
}

TEST(LinkKindOf, TellsTunnelsAndVirtualNetworksFromOrdinaryLinks) {
  struct Case {
    LinkFacts link;
    LinkKind want;
  };
  // Flags not named in a row keep their defaults. A tap device counts as VPN until it is also a
  // bridge port, as vnet0 is, which makes it virtual. lan-br is recognised by its bridge flag,
  // while docker0, br-5f3a, veth12ab and the like have no flag set and are recognised by name
  // alone.
  const std::vector<Case> cases = {
      {{.name = "wlan0", .wireless = true}, wifi},
      {{.name = "enp3s0"}, wired},
      {{.name = "tun0", .tunTap = true}, vpn},
      {{.name = "tap0", .tunTap = true, .tap = true}, vpn},
      {{.name = "vnet0", .tunTap = true, .tap = true, .bridgePort = true}, virt},
      {{.name = "wg0", .noHardware = true, .wireguard = true}, vpn},
      {{.name = "ppp0", .pointToPoint = true}, vpn},
      {{.name = "lan-br", .bridge = true}, virt},
      {{.name = "docker0"}, virt},
      {{.name = "br-5f3a"}, virt},
      {{.name = "virbr0"}, virt},
      {{.name = "lxcbr0"}, virt},
      {{.name = "cni0"}, virt},
      {{.name = "podman1"}, virt},
      {{.name = "veth12ab"}, virt},
  };
  for (const auto& c : cases) EXPECT_EQ(linkKindOf(c.link), c.want) << c.link.name;
  EXPECT_EQ(linkKindName(wifi), "Wi-Fi");
  EXPECT_EQ(linkKindName(wired), "wired");
  EXPECT_EQ(linkKindName(vpn), "VPN");
  EXPECT_EQ(linkKindName(virt), "virtual");
}

}  // namespace
}  // namespace qv
