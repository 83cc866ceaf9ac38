#pragma once
// The address and name this computer advertises to phones.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The first IPv4 interface address (with a prefix, not loopback, not 169.254/16) that begins with
// "192.168." or "10.", else the first such address, else "". Read anew on every call.
std::string localIP();
// One interface address as the system lists it.
struct InterfaceAddress {
  int family = 0;                // AF_INET or AF_INET6
  unsigned char bytes[16] = {};  // 4 or 16 significant bytes
  bool hasPrefix = false;        // carries a netmask
};

// The choice localIP makes among `addrs`, in their order.
std::string pickLocalIP(const std::vector<InterfaceAddress>& addrs);
// Every address among `addrs` that localIP could pick (each once), the one it picks first, the
// others in their order.
std::vector<std::string> lanAddresses(const std::vector<InterfaceAddress>& addrs);
// lanAddresses of this computer's interfaces, read anew on every call.
std::vector<std::string> localIPs();

// Whether `ip` (dotted IPv4, or IPv6 with or without a "%zone") is a loopback address or an
// address of one of this computer's interfaces: a peer there is this computer itself.
bool isOwnAddress(std::string_view ip);
bool isOwnAddress(std::string_view ip, const std::vector<InterfaceAddress>& addrs);

// The name phones see (discovery, the Host check): the host name trimmed, or "Quorvane电脑".
std::string deviceName();
// The name the desktop page shows: the host name as the system reports it, or "Quorvane设备".
std::string displayHostName();
// "http://%s:%d"
std::string serverUrl(std::string_view host, std::int64_t port);

}  // namespace qv
