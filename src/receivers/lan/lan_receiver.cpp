#include "receivers/lan/lan_receiver.hpp"

#include <string>

#include "core/text.hpp"
#include "receivers/lan/routes.hpp"

namespace qv {

http::ServerOptions lanServerOptions(Log& log) {
  http::ServerOptions options;
  // The engine's notes may quote what a peer sent: one line each, like every logged value.
  options.log = [&log](std::string_view note) { log.print(text::logValue(note)); };
  return options;
}

LanReceiver::LanReceiver(ServiceContext& ctx, std::atomic<std::int64_t>& port, std::int64_t firstPort)
    : ctx_(ctx), port_(port), firstPort_(firstPort) {}

Status LanReceiver::bind() {
  auto server = std::make_unique<http::Server>(lanRoutes(ctx_), lanServerOptions(ctx_.log));
  for (std::int64_t port = firstPort_; port < firstPort_ + 100; ++port) {
    if (port <= 0 || port > 65535) continue;
    // The listener sets SO_REUSEADDR: connections of an earlier run still in TIME_WAIT do not push
    // the service off its usual port, while a live listener still refuses the bind.
    if (!server->listen("", static_cast<std::uint16_t>(port))) continue;
    port_.store(port);
    server_ = std::move(server);
    ctx_.log.printf("HTTP 服务将使用端口: {}", port);
    return {};
  }
  return Error{"找不到可用端口", {}};
}

void LanReceiver::start() {
  worker_ = std::jthread([this] {
    ctx_.log.printf("HTTP server listening on :{}", port_.load());
    ctx_.log.printf("IP地址: {}", ctx_.addresses.advertised());
    if (Status served = server_->serve(); !served) ctx_.log.printf("HTTP error: {}", served.error().message);
  });
}

void LanReceiver::stop() {
  if (server_) server_->close();
  if (worker_.joinable()) worker_.join();
}

}  // namespace qv
