#pragma once
// The address and name this computer advertises to phones.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The first IPv4 interface address (with a prefix, not loopback, not 169.254/16) that begins with
// "192.168." or "10.", else the first such address, else "". Read anew on every call.
std::string GetLocalIP();
// The trimmed host name, or "Quorvane电脑".
std::string deviceName();
// "http://%s:%d"
std::string serverURL(std::string_view host, std::int64_t port);

}  // namespace qv
