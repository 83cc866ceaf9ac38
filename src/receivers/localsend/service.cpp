/*
 * Ties the HTTP listener and the discovery to one context and runs each on its own thread. bind
 * must succeed before start, and stop ends both.
 */
#include "receivers/localsend/service.hpp"

namespace qv {

// The routes keep a reference to *ctx_, so ctx_ has to be initialized before server_ and outlive
// it.
LocalSendReceiver::LocalSendReceiver(std::unique_ptr<LocalSendContext> ctx,
                                     std::shared_ptr<http::TlsContext> tls, Log& log, ClientRegistry& clients)
    : log_(log),
      ctx_(std::move(ctx)),
      server_(localSendRoutes(*ctx_), localSendServerOptions(log, std::move(tls))),
      discovery_(log, clients) {}

Status LocalSendReceiver::bind() {
  Status bound = server_.listen("", localsend::kPort);
  if (bound) bound = discovery_.bind(localsend::kPort);
  if (!bound) {
    log_.printf("LocalSend 监听失败({}): {}", localsend::kPort, bound.error().message);
    return bound;
  }
  discovery_.setDevice(ctx_->device);
  return {};
}

void LocalSendReceiver::start() {
  httpWorker_ = std::jthread([this] {
    if (Status served = server_.serve(); !served)
      log_.printf("LocalSend HTTP error: {}", served.error().message);
  });
  discoveryWorker_ = std::jthread([this](std::stop_token stop) { discovery_.run(stop); });
}

// Both workers are told to end before either is joined. The joinable test lets the destructor call
// this again after an explicit stop.
void LocalSendReceiver::stop() {
  discoveryWorker_.request_stop();
  server_.close();
  for (std::jthread* worker : {&httpWorker_, &discoveryWorker_})
    if (worker->joinable()) worker->join();
}

}  // namespace qv
