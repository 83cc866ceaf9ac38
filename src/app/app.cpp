#include "app/app.hpp"

#include "app/port_search.hpp"
#include "core/launch.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "files/rescan.hpp"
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

  service_.keepNames.store(keepNamesForRun_ || keepNamesAtStart());
  if (service_.keepNames.load()) log_.printf("保留原文件名: 开启");

  loadFilesFromDisk(files_, uploadDir_.load(), log_);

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
  for (std::jthread* worker : {&httpWorker_, &sweepWorker_, &discoveryWorker_}) {
    if (worker->joinable()) worker->join();
  }
}

http::Handler App::fallbackHandler() {
  return windowFallbackHandler(service_);
}

}  // namespace qv
