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

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> candidates;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;  // no prefix
    unsigned char v4[4];
    if (ifa->ifa_addr->sa_family == AF_INET) {
      std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
      std::memcpy(v4, a6->s6_addr + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 127) continue;
    if (v4[0] == 169 && v4[1] == 254) continue;
    candidates.push_back(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
  }
  ::freeifaddrs(list);
  for (const auto& c : candidates) {
    if (c.starts_with("192.168.") || c.starts_with("10.")) return c;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

std::string deviceName() {
  Result<std::string> name = platform::hostName();
  if (!name) return "Quorvane电脑";
  const std::string_view trimmed = text::trimSpace(*name);
  return trimmed.empty() ? std::string("Quorvane电脑") : std::string(trimmed);
}

std::string serverURL(std::string_view host, std::int64_t port) { return fmt::format("http://{}:{}", host, port); }

}  // namespace qv
