// This computer's IPv4 addresses as candidates: getifaddrs for the addresses, sysfs for each link's
// kind, /proc/net/route for the default route.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "net/address_choice.hpp"

namespace qv {

namespace {

constexpr unsigned kIffTap = 0x0002;  // IFF_TAP in tun_flags

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// A file that can't be opened gives an empty string, which the callers take as the number 0 or as
// text without a match.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

LinkFacts linkFacts(const std::string& name, unsigned flags) {
  const std::string dir = "/sys/class/net/" + name + "/";
  LinkFacts link;
  link.name = name;
  link.pointToPoint = (flags & IFF_POINTOPOINT) != 0;
  link.noHardware = std::strtol(readSmallFile(dir + "type").c_str(), nullptr, 10) == ARPHRD_NONE;
  if (exists(dir + "tun_flags")) {
    link.tunTap = true;
    // Base 0 accepts the 0x prefix: 0x1002 has the tap bit, 0x1001 does not.
    link.tap = (std::strtoul(readSmallFile(dir + "tun_flags").c_str(), nullptr, 0) & kIffTap) != 0;
  }
  link.wireguard = readSmallFile(dir + "uevent").find("DEVTYPE=wireguard") != std::string::npos;
  link.bridge = exists(dir + "bridge");
  link.bridgePort = exists(dir + "brport");
  link.wireless = exists(dir + "wireless") || exists(dir + "phy80211");
  return link;
}

// The interfaces that hold the IPv4 default route with the lowest metric.
std::set<std::string> defaultRouteInterfaces() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // the header
  std::set<std::string> found;
  // Starts at the largest value, so the first usable route sets the bar.
  unsigned long best = std::numeric_limits<unsigned long>::max();
  constexpr unsigned long kRtfUp = 0x0001;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface;
    std::string dest;
    std::string gateway;
    std::string mask;
    unsigned long flags = 0;
    unsigned long refcnt = 0;
    unsigned long use = 0;
    unsigned long metric = 0;
    // The base stays set on the stream, so it must return to decimal before the metric: 100 would
    // otherwise be read as 256.
    fields >> iface >> dest >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask;
    if (!fields || dest != "00000000" || mask != "00000000" || (flags & kRtfUp) == 0) continue;
    // With metrics 600, 100 and 100 on three interfaces, the first is dropped again and both
    // others stay.
    if (metric < best) {
      best = metric;
      found.clear();
    }
    if (metric == best) found.insert(iface);
  }
  return found;
}

}  // namespace

// Gives one candidate for each usable address, so an interface with two addresses appears twice. A
// failed getifaddrs gives an empty list, the same as having no address.
std::vector<AddressCandidate> readAddressCandidates() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::set<std::string> defaults = defaultRouteInterfaces();
  std::vector<AddressCandidate> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_netmask == nullptr)
      continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const in_addr addr = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    // In host byte order the first octet is on top, which the shifts below rely on.
    const std::uint32_t ip = ntohl(addr.s_addr);
    if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
    AddressCandidate c;
    c.interface = ifa->ifa_name;
    c.kind = linkKindOf(linkFacts(c.interface, ifa->ifa_flags));
    c.address = text;
    c.prefixLength = static_cast<unsigned>(std::popcount(mask));
    c.defaultRoute = defaults.contains(c.interface);
    // This is 0 when the interface has vanished since the list was made.
    c.interfaceIndex = ::if_nametoindex(ifa->ifa_name);
    out.push_back(std::move(c));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qv
