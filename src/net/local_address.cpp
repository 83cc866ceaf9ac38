/*
 * Finds the addresses and host name this computer shows to others, and tells whether a peer's
 * address is its own. interfaceAddresses copies the system's list into plain records, and the
 * overloads that take a list work on those alone. The single pick and the full list share one
 * filter, candidates, while isOwnAddress compares with the unfiltered records. Nothing is cached
 * between calls.
 */
#include "net/local_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace qv {

namespace {

// An IPv4-mapped IPv6 address starts with these twelve bytes; its IPv4 address is the last four.
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The four bytes of an IPv4 address, given plain or IPv4-mapped; nullptr for any other address.
const unsigned char* ipv4Bytes(const InterfaceAddress& a) {
  if (a.family == AF_INET) return a.bytes;
  if (a.family == AF_INET6 && std::memcmp(a.bytes, kMappedPrefix, 12) == 0) return a.bytes + 12;
  return nullptr;
}

// The addresses that may be advertised, in the order found.
std::vector<std::string> candidates(const std::vector<InterfaceAddress>& addrs) {
  std::vector<std::string> out;
  for (const InterfaceAddress& a : addrs) {
    if (!a.hasPrefix) continue;
    const unsigned char* v4 = ipv4Bytes(a);
    if (v4 == nullptr) continue;  // other IPv6 addresses are never advertised
    if (v4[0] == 127) continue;
    if (v4[0] == 169 && v4[1] == 254) continue;
    out.push_back(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
  }
  return out;
}

// A failing getifaddrs gives an empty list, which callers can't tell from having no interfaces.
// Entries with no address or of another family are skipped. The bytes are copied because the
// system's list is freed before returning.
std::vector<InterfaceAddress> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addrs;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.family = ifa->ifa_addr->sa_family;
    a.hasPrefix = ifa->ifa_netmask != nullptr;
    if (a.family == AF_INET) {
      std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (a.family == AF_INET6) {
      std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addrs.push_back(a);
  }
  ::freeifaddrs(list);
  return addrs;
}

}  // namespace

std::string pickLocalIP(const std::vector<InterfaceAddress>& addrs) {
  const std::vector<std::string> found = candidates(addrs);
  for (const auto& c : found) {
    if (c.starts_with("192.168.") || c.starts_with("10.")) return c;
  }
  return found.empty() ? std::string() : found.front();
}

std::vector<std::string> lanAddresses(const std::vector<InterfaceAddress>& addrs) {
  const std::string first = pickLocalIP(addrs);
  if (first.empty()) return {};
  std::vector<std::string> out{first};
  for (std::string& c : candidates(addrs)) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

std::string localIP() {
  return pickLocalIP(interfaceAddresses());
}

std::vector<std::string> localIPs() {
  return lanAddresses(interfaceAddresses());
}

// Compares parsed bytes rather than text, so different spellings of one IPv6 address are equal.
// Text that parses as neither family is not this computer's.
bool isOwnAddress(std::string_view ip, const std::vector<InterfaceAddress>& addrs) {
  std::string text(ip.substr(0, ip.find('%')));  // the zone of a link-local address plays no part
  InterfaceAddress peer;
  if (::inet_pton(AF_INET, text.c_str(), peer.bytes) == 1) {
    peer.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), peer.bytes) == 1) {
    peer.family = AF_INET6;
  } else {
    return false;
  }
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Loopback is settled before the list is used, so it is recognised even when `addrs` is empty.
  if (peer.family == AF_INET6 && std::memcmp(peer.bytes, kLoopback6, 16) == 0) return true;
  const unsigned char* peer4 = ipv4Bytes(peer);
  if (peer4 != nullptr && peer4[0] == 127) return true;
  for (const InterfaceAddress& a : addrs) {
    const unsigned char* own4 = ipv4Bytes(a);
    if (peer4 != nullptr || own4 != nullptr) {
      if (peer4 != nullptr && own4 != nullptr && std::memcmp(peer4, own4, 4) == 0) return true;
    } else if (std::memcmp(peer.bytes, a.bytes, 16) == 0) {
      return true;
    }
  }
  return false;
}

bool isOwnAddress(std::string_view ip) {
  return isOwnAddress(ip, interfaceAddresses());
}

namespace {
// The host name (trimmed when asked), or `fallback` when it cannot be read or comes out empty.
std::string hostNameOr(std::string_view fallback, bool trim) {
  Result<std::string> name = platform::hostName();
  // This view points into `name`, which therefore has to live until the copy in the return.
  // Trimming can leave it empty, and then the fallback is used.
  std::string_view shown = name ? std::string_view(*name) : std::string_view();
  if (trim) shown = text::trimSpace(shown);
  return std::string(shown.empty() ? fallback : shown);
}
}  // namespace

std::string deviceName() {
  return hostNameOr("Quorvane电脑", true);
}

std::string displayHostName() {
  return hostNameOr("Quorvane设备", false);
}

std::string serverUrl(std::string_view host, std::int64_t port) {
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace qv
