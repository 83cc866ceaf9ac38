#include "receivers/discovery/responder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datagram.hpp"
#include "core/json.hpp"
#include "core/socket.hpp"
#include "core/text.hpp"
#include "http/wire.hpp"
#include "net/local_address.hpp"
#include "net/probe_filter.hpp"
#include "receivers/client_registry.hpp"

namespace qv {

namespace {

constexpr std::size_t kReadBuffer = 2048;
constexpr std::string_view kProbe = "QUORVANE_DISCOVER";
// Interfaces come and go (Wi-Fi, DHCP): their broadcast addresses are read again this often.
constexpr auto kBroadcastRefresh = std::chrono::seconds(10);

}  // namespace

Status DiscoveryResponder::bind(std::uint16_t port) {
  const std::string where = "listen udp :" + std::to_string(port) + ": ";
  if (closed()) return Error{where + "closed", {}};
  Result<UniqueFd> bound = bindEveryAddress(SOCK_DGRAM, port);
  if (!bound) return wrap(where, bound.error());
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(bound->get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard lock(mu_);
  if (closed_) return Error{where + "closed", {}};
  if (socket_) return Error{where + "already bound", {}};
  // The reply names the address of the network the probe came from: a phone on the Wi-Fi is
  // never sent a VPN's or a container bridge's address. Without it the advertised one is sent.
  (void)reportArrivalInterface(bound->get());
  socket_ = std::move(bound).value();
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return {};
}

std::uint16_t DiscoveryResponder::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

bool DiscoveryResponder::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void DiscoveryResponder::run(std::stop_token stop) {
  const std::stop_callback onStop(stop, [this] { close(); });
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    fd = socket_.get();
  }
  if (fd < 0) {
    if (Status bound = bind(); !bound) {
      // After close() the service is stopping: nothing to report.
      if (!closed()) log_.printf("UDP 发现监听失败(5001): {}", bound.error().message);
      return;
    }
    std::lock_guard lock(mu_);
    fd = socket_.get();
  }
  log_.printf("UDP发现服务已启动，监听端口: {}，本机IP: {}", port(), addresses_.advertised());
  answer(fd);
}

void DiscoveryResponder::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Wakes a blocked receive, which then reads nothing; the descriptor stays open until the object
  // goes, so it is never a reused number under a reader.
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

void DiscoveryResponder::answer(int fd) {
  std::array<char, kReadBuffer> buf;
  ProbeRateLimiter limiter;
  std::vector<std::uint32_t> broadcasts;
  std::optional<std::chrono::steady_clock::time_point> broadcastsRead;
  for (;;) {
    Datagram got;
    // A longer datagram is cut to the buffer; only the bytes received are looked at.
    const ssize_t n = receiveDatagram(fd, buf, 0, got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // A socket shut down by close() reads as empty datagrams from then on.
    if (closed()) return;
    if (paused_.load()) continue;
    ProbeSource source{};
    std::uint16_t sourcePort = 0;
    const auto* from = reinterpret_cast<const sockaddr*>(&got.from);
    if (!probeSourceOf(from, got.fromLen, source, sourcePort)) continue;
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
        {"url", serverUrl(addresses_.forArrival(got.interfaceIndex, clientHost(http::formatRemoteAddr(from))),
                          httpPort_.load())},
    }));
    // A reply that cannot be sent is dropped; the next probe is awaited.
    (void)::sendto(fd, reply.data(), reply.size(), MSG_NOSIGNAL, from, got.fromLen);
  }
}

Status DiscoveryReceiver::bind() {
  Status bound = responder_.bind();
  if (!bound) log_.printf("UDP 发现监听失败(5001): {}", bound.error().message);
  return bound;
}

void DiscoveryReceiver::start() {
  worker_ = std::jthread([this](std::stop_token stop) { responder_.run(stop); });
}

void DiscoveryReceiver::stop() {
  worker_.request_stop();  // the responder closes its socket on this
  if (worker_.joinable()) worker_.join();
}

}  // namespace qv
