/*
 * Orders the computer's IPv4 candidates by how likely a phone is to reach them and picks one to
 * advertise, with a one-line reason. chooseAdvertised trusts the order it is given, so
 * rankAddresses has to run before it. The last two functions answer another question, which
 * address to name to one particular peer, and don't need a ranked list. No state is kept and the
 * system is not read here: results depend on the arguments alone.
 */
#include "net/address_choice.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <tuple>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qv {

namespace {

// Lower is better among addresses of the same standing.
enum class AddressClass { homeLan, tenNet, corporate, other };

std::optional<std::uint32_t> parseIPv4(std::string_view dotted) {
  in_addr a{};
  const std::string text(dotted);
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

AddressClass classOf(std::string_view dotted) {
  const std::optional<std::uint32_t> parsed = parseIPv4(dotted);
  if (!parsed) return AddressClass::other;
  const std::uint32_t ip = *parsed;
  if ((ip >> 16) == 0xC0A8) return AddressClass::homeLan;           // 192.168/16
  if ((ip >> 24) == 10) return AddressClass::tenNet;                // 10/8
  if ((ip >> 20) == (0xAC10 >> 4)) return AddressClass::corporate;  // 172.16/12
  return AddressClass::other;
}

bool ranksLast(LinkKind kind) {
  return kind == LinkKind::vpn || kind == LinkKind::virtualNet;
}

// Tests in the same order as rankAddresses' key, so the text names what put the winner in front.
// It holds only for the front of a ranked list: an ordinary link would have sorted ahead of a VPN.
std::string automaticWhy(const AddressCandidate& c) {
  if (ranksLast(c.kind)) return fmt::format("only a {} network is up", linkKindName(c.kind));
  if (c.defaultRoute) return "holds the default route";
  switch (classOf(c.address)) {
    case AddressClass::homeLan:
      return "a 192.168. LAN address, no default route";
    case AddressClass::tenNet:
      return "a 10. LAN address, no default route";
    case AddressClass::corporate:
      return "a 172.16-31. LAN address, no default route";
    case AddressClass::other:
      break;
  }
  return "the first address the system lists";
}

}  // namespace

std::string_view linkKindName(LinkKind kind) {
  switch (kind) {
    case LinkKind::wifi:
      return "Wi-Fi";
    case LinkKind::wired:
      return "wired";
    case LinkKind::vpn:
      return "VPN";
    case LinkKind::virtualNet:
      return "virtual";
  }
  return "wired";
}

// One link can carry several of these facts, so the order of the tests decides: a tap that is a
// bridge port is virtual, a tap alone is a VPN. Names are looked at only when no flag has settled
// it.
LinkKind linkKindOf(const LinkFacts& link) {
  if (link.wireguard || link.noHardware || link.pointToPoint) return LinkKind::vpn;
  if (link.tunTap && !link.tap) return LinkKind::vpn;
  if (link.bridge || link.bridgePort) return LinkKind::virtualNet;  // a tap in a bridge is a VM's
  if (link.tap) return LinkKind::vpn;
  static constexpr std::string_view kVirtualPrefixes[] = {"docker", "br-",    "virbr", "lxcbr",   "lxdbr",
                                                          "cni",    "podman", "veth",  "vboxnet", "vmnet"};
  for (std::string_view prefix : kVirtualPrefixes) {
    if (link.name.starts_with(prefix)) return LinkKind::virtualNet;
  }
  if (link.wireless) return LinkKind::wifi;
  return LinkKind::wired;
}

std::vector<AddressCandidate> rankAddresses(std::vector<AddressCandidate> inSystemOrder) {
  std::stable_sort(inSystemOrder.begin(), inSystemOrder.end(),
                   [](const AddressCandidate& a, const AddressCandidate& b) {
                     const auto key = [](const AddressCandidate& c) {
                       return std::tuple(ranksLast(c.kind), !c.defaultRoute, classOf(c.address));
                     };
                     return key(a) < key(b);
                   });
  return inSystemOrder;
}

AdvertisedChoice chooseAdvertised(const std::vector<AddressCandidate>& ranked, std::string_view advertise,
                                  std::string_view source) {
  AdvertisedChoice choice;
  if (!advertise.empty()) {
    const auto match = std::find_if(ranked.begin(), ranked.end(), [&](const AddressCandidate& c) {
      return c.interface == advertise || c.address == advertise;
    });
    if (match != ranked.end()) {
      choice.chosen = *match;
      choice.automatic = false;
      choice.why = fmt::format("chosen: {}={}", source, text::logValue(advertise));
      return choice;
    }
  }
  if (ranked.empty()) {
    choice.why = "no IPv4 network is up";
  } else {
    choice.chosen = ranked.front();
    choice.why = automaticWhy(ranked.front());
  }
  // A wish that matched nothing leaves automatic true and is reported after either reason, even
  // when no network is up.
  if (!advertise.empty())
    choice.why += fmt::format(" ({}={} matches no interface)", source, text::logValue(advertise));
  return choice;
}

std::string addressOnInterface(const std::vector<AddressCandidate>& candidates, unsigned interfaceIndex,
                               std::string_view peer, std::string_view fallback) {
  const std::optional<std::uint32_t> from = parseIPv4(peer);
  const AddressCandidate* first = nullptr;
  for (const AddressCandidate& c : candidates) {
    // Index 0 stands for no known interface; every candidate is then skipped and the fallback is
    // returned.
    if (interfaceIndex == 0 || c.interfaceIndex != interfaceIndex) continue;
    if (first == nullptr) first = &c;
    const std::optional<std::uint32_t> own = parseIPv4(c.address);
    if (!from || !own || c.prefixLength == 0 || c.prefixLength > 32) continue;
    // Shifting a 32-bit value by 32 is undefined, so /32 has its own branch. For /24, ~0U >> 24 is
    // 0xFF and the mask 0xFFFFFF00.
    const std::uint32_t mask = c.prefixLength == 32 ? ~0U : ~(~0U >> c.prefixLength);
    if ((*own & mask) == (*from & mask)) return c.address;
  }
  return std::string(first != nullptr ? std::string_view(first->address) : fallback);
}

std::string addressForLocal(std::string_view localHost, std::string_view fallback) {
  const std::optional<std::uint32_t> ip = parseIPv4(localHost);
  if (!ip || (*ip >> 24) == 127 || *ip == 0) return std::string(fallback);
  return std::string(localHost);
}

}  // namespace qv
