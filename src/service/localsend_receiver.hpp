#pragma once
// The LocalSend receiver: the v2 routes (and the v1 ones senders still use) on their own listener,
// TCP 53317, HTTPS and plain HTTP alike. Files arrive through the session table and land as
// ordinary received files, in a tag folder named after the sender's alias.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "service/http/http.hpp"
#include "service/localsend_protocol.hpp"
#include "service/localsend_sessions.hpp"
#include "service/service_context.hpp"

namespace qv {

// Wrong PINs in all, per minute; past this every prepare-upload gets 429 until the minute is over.
// Six digits cannot be guessed at ten a minute.
class PinAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerMinute = 10;
  [[nodiscard]] bool blocked(Clock::time_point now);
  void failed(Clock::time_point now);

 private:
  std::mutex mu_;
  Clock::time_point windowStart_{};  // guarded by mu_
  int failures_ = 0;                 // guarded by mu_
};

struct LocalSendContext {
  ServiceContext& service;
  localsend::Device device;  // this computer as peers see it
  std::string pin;           // "" = none asked
  localsend::Sessions sessions;
  PinAttempts pinAttempts;
};

// Every LocalSend route behind the LAN listener's Host check; each request notes its client.
http::Handler localSendRoutes(LocalSendContext& ctx);

// The listener's limits: those of the LAN listener, with fewer connections and threads (a sender
// sends a few files at once), and TLS.
http::ServerOptions localSendServerOptions(Log& log, std::shared_ptr<http::TlsContext> tls);

}  // namespace qv
