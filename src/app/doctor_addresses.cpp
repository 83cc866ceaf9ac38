#include <fmt/format.h>

#include "app/doctor_checks.hpp"
#include "service/local_address.hpp"

namespace qv::doctor {

Found checkAddresses(Report& report) {
  Found found;
  const std::vector<std::string> addresses = localIPs();
  if (addresses.empty()) {
    add(report, Line::Level::blocks, "没有可用的 IPv4 地址：电脑没有连上网络");
    return found;
  }
  found.address = addresses.front();
  add(report, Line::Level::ok, fmt::format("告诉手机的地址: {}", found.address));
  return found;
}

}  // namespace qv::doctor
