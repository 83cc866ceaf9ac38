/*
 * Finds the IPv4 address and the names under which this computer shows itself to other devices,
 * and builds the URL from host and port. localIP() turns the system's interface list into plain
 * InterfaceAddress entries and leaves the choice to pickLocalIP(), which makes no system call and
 * depends on its argument alone. The two name functions share hostNameOr() and differ in fallback
 * text and trimming. No state is kept here between calls, so a change of network shows in the next
 * answer.
 */
#include "service/local_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace qv {

std::string pickLocalIP(const std::vector<InterfaceAddress>& addrs) {
  // The start of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is the four bytes
  // after these twelve.
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> candidates;
  for (const InterfaceAddress& a : addrs) {
    if (!a.hasPrefix) continue;
    const unsigned char* v4 = nullptr;
    if (a.family == AF_INET) {
      v4 = a.bytes;
    } else if (a.family == AF_INET6 && std::memcmp(a.bytes, kMappedPrefix, 12) == 0) {
      v4 = a.bytes + 12;
    } else {
      continue;  // other IPv6 addresses are never advertised
    }
    if (v4[0] == 127) continue;
    if (v4[0] == 169 && v4[1] == 254) continue;
    candidates.push_back(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
  }
  for (const auto& c : candidates) {
    // The closing dot matters: without it "10" would also match 100.64.0.1.
    if (c.starts_with("192.168.") || c.starts_with("10.")) return c;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

std::string localIP() {
  ifaddrs* list = nullptr;
  // On failure there is no list to free, and the caller sees the same "" as when no address fits.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addrs;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs() may list an interface without an address; the family below is read through this
    // pointer.
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.family = ifa->ifa_addr->sa_family;
    a.hasPrefix = ifa->ifa_netmask != nullptr;
    if (a.family == AF_INET) {
      // The bytes are in network order, so bytes[0] is the first number of the dotted form, as
      // pickLocalIP() expects.
      std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (a.family == AF_INET6) {
      std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // The entry holds copies of the address bytes, so the system's list can be freed before the
    // choice is made.
    addrs.push_back(a);
  }
  ::freeifaddrs(list);
  return pickLocalIP(addrs);
}

namespace {
// The host name (trimmed when asked), or `fallback` when it cannot be read or comes out empty.
std::string hostNameOr(std::string_view fallback, bool trim) {
  Result<std::string> name = platform::hostName();
  std::string_view shown = name ? std::string_view(*name) : std::string_view();
  // Trimming only narrows the view into `name`; the result is copied into a new string before
  // `name` goes away.
  if (trim) shown = text::trimSpace(shown);
  return std::string(shown.empty() ? fallback : shown);
}
}  // namespace

std::string deviceName() {
  return hostNameOr("Quorvane电脑", true);
}

// Unlike deviceName() this keeps surrounding spaces, so a host name of spaces only is shown as it
// is and does not bring in the fallback.
std::string displayHostName() {
  return hostNameOr("Quorvane设备", false);
}

std::string serverURL(std::string_view host, std::int64_t port) {
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace qv
