// The UDP discovery responder: answers the probe on port 5001 with this computer's name and
// server URL, so a phone learns the HTTP port without typing an address.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/text.hpp"
#include "service/local_address.hpp"
#include "service/probe_filter.hpp"
#include "service/udp_socket.hpp"

namespace qv {

namespace {

constexpr std::uint16_t kDiscoveryPort = 5001;
constexpr std::size_t kReadBuffer = 2048;
constexpr std::string_view kProbe = "QUORVANE_DISCOVER";
// Interfaces come and go (Wi-Fi, DHCP): their broadcast addresses are read again this often.
constexpr auto kBroadcastRefresh = std::chrono::seconds(10);

// One socket on every local address: IPv6 with IPv4 mapped in (so IPv4 broadcasts arrive too),
// or IPv4 alone where the system has no IPv6.
Result<std::shared_ptr<UdpSocket>> bindDiscoverySocket(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      const int err = errno;
      ::close(fd);
      return Error::fromErrno("listen udp :5001: bind", err);
    }
    return std::make_shared<UdpSocket>(fd);
  }
  if (errno != EAFNOSUPPORT) return Error::fromErrno("listen udp :5001: socket", errno);
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("listen udp :5001: socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("listen udp :5001: bind", err);
  }
  return std::make_shared<UdpSocket>(fd);
}

}  // namespace

void App::startDiscoverServer() {
  Result<std::shared_ptr<UdpSocket>> bound = bindDiscoverySocket(kDiscoveryPort);
  if (!bound) {
    log.printf("UDP 发现监听失败(5001): {}", bound.error().message);
    return;
  }
  const std::shared_ptr<UdpSocket> conn = *bound;
  const auto stop = std::make_shared<StopSignal>();
  discoverStop.store(stop);
  discoverConn.store(conn);
  log.printf("UDP发现服务已启动，监听端口: 5001，本机IP: {}", localIP());

  std::array<char, kReadBuffer> buf;
  ProbeRateLimiter limiter;
  std::vector<std::uint32_t> broadcasts;
  std::optional<std::chrono::steady_clock::time_point> broadcastsRead;
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // A longer datagram is cut to the buffer; only the bytes received are looked at.
    const ssize_t n =
        ::recvfrom(conn->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // A socket shut down by close() reads as empty datagrams from then on.
    if (stop->raised() || conn->closed()) return;
    ProbeSource source{};
    std::uint16_t sourcePort = 0;
    if (!probeSourceOf(reinterpret_cast<const sockaddr*>(&from), fromLen, source, sourcePort)) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!broadcastsRead || now - *broadcastsRead >= kBroadcastRefresh) {
      broadcasts = interfaceBroadcasts();
      broadcastsRead = now;
    }
    if (!isProbeSourceAllowed(source, sourcePort, broadcasts)) continue;
    if (text::trimSpace(std::string_view(buf.data(), static_cast<std::size_t>(n))) != kProbe) continue;
    if (!limiter.allow(source, now)) continue;

    const std::string reply = jsonText(jsonMap({
        {"name", deviceName()},
        {"url", serverURL(localIP(), httpPort.load())},
    }));
    // A reply that cannot be sent is dropped; the next probe is awaited.
    (void)::sendto(conn->fd(), reply.data(), reply.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&from), fromLen);
  }
}

}  // namespace qv
