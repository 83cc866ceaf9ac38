#pragma once
// The HTTP service on the LAN: its port, the engine's options for it, and its worker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "http/http.hpp"
#include "receivers/receiver.hpp"
#include "receivers/service_context.hpp"

namespace qv {

// The engine's limits as they are, its notes going to `log` one line each.
http::ServerOptions lanServerOptions(Log& log);

class LanReceiver final : public Receiver {
 public:
  // Serves lanRoutes(ctx) on the first port from `firstPort` that binds; `port` (the one the
  // context reads) is set when bound.
  LanReceiver(ServiceContext& ctx, std::atomic<std::int64_t>& port, std::int64_t firstPort);
  ~LanReceiver() override { stop(); }

  // Listens on the first of the 100 ports from the first one that binds on every address, then
  // logs "HTTP 服务将使用端口: N"; "找不到可用端口" when none does. The socket bound is the one served.
  Status bind() override;
  // Logs where it listens and serves on its worker; a failure ends up as "HTTP error: …".
  void start() override;
  void stop() override;

 private:
  ServiceContext& ctx_;
  std::atomic<std::int64_t>& port_;
  const std::int64_t firstPort_;
  std::unique_ptr<http::Server> server_;
  std::jthread worker_;  // last: joined before the server goes
};

}  // namespace qv
