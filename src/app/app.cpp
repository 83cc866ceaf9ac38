#include "app/app.hpp"

#include <chrono>
#include <cstdlib>

#include "app/port_search.hpp"
#include "core/launch.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "files/rescan.hpp"
#include "service/endpoints.hpp"
#include "service/lan_service.hpp"
#include "service/local_address.hpp"
#include "service/routes.hpp"

namespace qv {

App::App()
    : clients_(localIP), service_{uploadDir_,
                                  port_,
                                  files_,
                                  clients_,
                                  log_,
                                  [this](std::string_view name, const Json& values) { emit(name, values); },
                                  openPath} {}

App::~App() {
  stopWorkers();
  log_.close();
}

void App::emit(std::string_view name, const Json& values) {
  if (std::shared_ptr<ShellContext> shell = shell_.load()) shell->emitEvent(name, values);
}

Status App::startup(std::shared_ptr<ShellContext> shell) {
  setShell(std::move(shell));

  uploadDir_.store(uploadDirAtStart());
  if (Status made = platform::makeDirs(uploadDir_.load()); !made) {
    return Error{formatLogMessage("无法创建保存目录:{}", made.error().message), made.error().code};
  }

  log_.setup(uploadDir_.load());
  log_.printf("===== 应用启动 =====");
  log_.printf("保存目录: {}", uploadDir_.load());
  log_.printf("日志文件: {}", log_.path());

  const std::int64_t port = findAvailablePort(5000);
  if (port == 0) return Error{"找不到可用端口", {}};
  port_.store(port);
  log_.printf("HTTP 服务将使用端口: {}", port);

  loadFilesFromDisk(files_, uploadDir_.load(), log_);

  // Tests shorten the day an unfinished resumable upload is kept.
  if (const char* e =
          std::getenv("QV_TUS_EXPIRY_SECONDS")) {  // NOLINT(concurrency-mt-unsafe): before the workers
    if (const long s = std::strtol(e, nullptr, 10); s > 0) service_.tus.setExpiry(std::chrono::seconds(s));
  }
  tusWorker_ = std::jthread([this](std::stop_token stop) { runTusSweep(service_, stop); });
  server_ = std::make_unique<http::Server>(lanRoutes(service_), lanServerOptions(log_));
  httpWorker_ = std::jthread([this] { serveLan(*server_, port_.load(), log_); });
  sweepWorker_ = std::jthread([this](std::stop_token stop) { runClientSweep(clients_, stop); });
  discoveryWorker_ = std::jthread([this](std::stop_token stop) { discovery_.run(stop); });
  return {};
}

void App::shutdown() {
  log_.printf("===== 应用退出 =====");
  stopWorkers();
  log_.close();
}

void App::stopWorkers() {
  discoveryWorker_.request_stop();  // the responder closes its socket on this
  if (server_) server_->close();
  sweepWorker_.request_stop();
  tusWorker_.request_stop();
  for (std::jthread* worker : {&httpWorker_, &sweepWorker_, &discoveryWorker_, &tusWorker_}) {
    if (worker->joinable()) worker->join();
  }
}

http::Handler App::fallbackHandler() {
  return windowFallbackHandler(service_);
}

}  // namespace qv
