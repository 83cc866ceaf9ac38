#pragma once
// The LocalSend receiver as one way in: its HTTPS listener and its multicast discovery on port
// 53317, bound together and served on two threads of its own.

#include <memory>
#include <thread>

#include "core/log.hpp"
#include "http/http.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/localsend/discovery.hpp"
#include "receivers/localsend/receiver.hpp"
#include "receivers/receiver.hpp"

namespace qv {

class LocalSendReceiver final : public Receiver {
 public:
  LocalSendReceiver(std::unique_ptr<LocalSendContext> ctx, std::shared_ptr<http::TlsContext> tls, Log& log,
                    ClientRegistry& clients);
  ~LocalSendReceiver() override { stop(); }

  // Both ports or neither; a failure is logged ("LocalSend 监听失败(53317): …") and given back.
  Status bind() override;
  void start() override;
  void stop() override;

  const localsend::Device& device() const { return ctx_->device; }

 private:
  Log& log_;
  std::unique_ptr<LocalSendContext> ctx_;
  http::Server server_;
  localsend::Discovery discovery_;
  // Last: joined before what they use goes away.
  std::jthread httpWorker_;
  std::jthread discoveryWorker_;
};

}  // namespace qv
