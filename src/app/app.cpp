#include "app/app.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/platform.hpp"
#include "core/settings.hpp"
#include "files/rescan.hpp"
#include "service/http/http.hpp"
#include "service/lan_service.hpp"
#include "service/routes.hpp"
#include "service/udp_socket.hpp"

namespace qv {

std::unique_ptr<App> NewApp() {
  return std::make_unique<App>();
}

void App::startup(std::shared_ptr<ShellContext> context) {
  ctx.store(std::move(context));

  uploadDir.store(uploadDirAtStart());
  if (Status made = platform::makeDirs(uploadDir.load()); !made) {
    log.printf("无法创建保存目录:{}", made.error().message);
    std::_Exit(1);
  }

  log.setup(uploadDir.load());
  log.printf("===== 应用启动 =====");
  log.printf("保存目录: {}", uploadDir.load());
  log.printf("日志文件: {}", log.path());

  const std::int64_t port = findAvailablePort(5000);
  if (port == 0) {
    log.printf("找不到可用端口");
    std::_Exit(1);
  }
  httpPort.store(port);
  log.printf("HTTP 服务将使用端口: {}", port);

  loadFilesFromDisk(files, uploadDir.load(), log);

  std::thread([this] { startHTTPServer(); }).detach();
  std::thread([this] { runClientSweep(clients, {}); }).detach();
  std::thread([this] { startDiscoverServer(); }).detach();
}

void App::shutdown() {
  log.printf("===== 应用退出 =====");
  if (auto stop = discoverStop.load()) stop->raise();
  if (auto conn = discoverConn.load()) conn->close();
  if (auto server = httpServer.load()) server->close();
  log.close();
}

namespace {
// Binds a listening TCP socket on every address at `port` and closes it again.
bool canListen(std::uint16_t port) {
  // SO_REUSEADDR as the HTTP listener itself uses it: connections of an earlier run still in
  // TIME_WAIT must not push the service off its usual port. A live listener still refuses the bind.
  const int on = 1;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  }
  // No IPv6 on this system: IPv4 only.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

void App::startHTTPServer() {
  auto server = std::make_shared<http::Server>(lanRoutes(service), lanServerOptions(log));
  httpServer.store(server);
  serveLan(*server, httpPort.load(), log);
}

http::Handler App::fallbackHandler() {
  return windowFallbackHandler(service);
}

std::int64_t findAvailablePort(std::int64_t start) {
  for (std::int64_t port = start; port < start + 100; ++port) {
    if (port > 0 && port <= 65535 && canListen(static_cast<std::uint16_t>(port))) return port;
  }
  return 0;
}

}  // namespace qv
