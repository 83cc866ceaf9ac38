#pragma once
// Which of this computer's IPv4 addresses phones are told about, and why.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What kind of network an interface joins; tunnels and container/VM networks are rarely what a
// phone on the same Wi-Fi can reach.
enum class LinkKind { wifi, wired, vpn, virtualNet };

// "Wi-Fi", "wired", "VPN" or "virtual".
std::string_view linkKindName(LinkKind kind);

// One IPv4 address of an up interface that is neither loopback nor link-local.
struct AddressCandidate {
  std::string interface;  // "wlan0"
  LinkKind kind = LinkKind::wired;
  std::string address;  // dotted IPv4
  unsigned prefixLength = 0;
  bool defaultRoute = false;  // the interface holds the IPv4 default route
  unsigned interfaceIndex = 0;

  bool operator==(const AddressCandidate&) const = default;
};

// What the system tells about one link, enough to tell its kind.
struct LinkFacts {
  std::string name;
  bool pointToPoint = false;  // IFF_POINTOPOINT
  bool noHardware = false;    // link type ARPHRD_NONE (WireGuard and other layer-3 tunnels)
  bool tunTap = false;        // has tun_flags
  bool tap = false;           // a tap rather than a tun
  bool wireguard = false;     // its DEVTYPE is wireguard
  bool bridge = false;        // a bridge master
  bool bridgePort = false;    // enslaved to a bridge
  bool wireless = false;      // has wireless or phy80211
};
LinkKind linkKindOf(const LinkFacts& link);

// This computer's candidates, in the order the system lists them.
std::vector<AddressCandidate> readAddressCandidates();

// The candidates best first: ordinary links before tunnels and virtual networks; among each, the
// default route's interface, then 192.168/16, 10/8, 172.16/12, then others; ties keep the given
// order. Pure.
std::vector<AddressCandidate> rankAddresses(std::vector<AddressCandidate> inSystemOrder);

struct AdvertisedChoice {
  std::optional<AddressCandidate> chosen;  // empty: no candidate at all
  bool automatic = true;                   // nothing asked for, or what was asked matched nothing
  std::string why;                         // one line, e.g. "holds the default route"
};

// The address to advertise among `ranked` (rankAddresses' order): the first whose interface name
// or address equals `advertise`, else (empty or no match) the first. `source` names where the
// wish came from in `why` ("advertise" from the settings, "--address" from the command line).
AdvertisedChoice chooseAdvertised(const std::vector<AddressCandidate>& ranked, std::string_view advertise,
                                  std::string_view source = "advertise");

// The address to name to a peer whose datagram came in on interface `interfaceIndex` from `peer`
// (dotted IPv4): that interface's address on the peer's subnet, else its first; `fallback` when the
// interface holds no candidate (loopback among them).
std::string addressOnInterface(const std::vector<AddressCandidate>& candidates, unsigned interfaceIndex,
                               std::string_view peer, std::string_view fallback);

// The address to name to a peer that reached this computer at `localHost` (the connection's local
// address): that one when it is IPv4 and not loopback, else `fallback`.
std::string addressForLocal(std::string_view localHost, std::string_view fallback);

}  // namespace qv
