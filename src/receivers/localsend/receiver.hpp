#pragma once
// The LocalSend receiver: the v2 routes (and the v1 ones senders still use) on their own listener,
// TCP 53317, HTTPS and plain HTTP alike. Files arrive through the session table and land as
// ordinary received files, in a tag folder named after the sender's alias.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "http/http.hpp"
#include "receivers/localsend/protocol.hpp"
#include "receivers/localsend/sessions.hpp"
#include "receivers/service_context.hpp"

namespace qv {

// Wrong PINs per address. After kFree of them that address waits 1 s, and 2 s, 4 s … (kLongestWait
// at most) after each further one, getting 429 meanwhile; other addresses are not affected. Six
// digits cannot be guessed at that pace. The table holds kAddresses; past it the addresses not in it
// share one record, so a host with many addresses gains nothing.
class PinAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFree = 5;
  static constexpr auto kLongestWait = std::chrono::minutes(5);
  // An address that stayed quiet this long after its wait may be dropped from a full table.
  static constexpr auto kForget = std::chrono::hours(1);
  static constexpr std::size_t kAddresses = 1024;

  [[nodiscard]] bool blocked(const std::string& ip, Clock::time_point now);
  void failed(const std::string& ip, Clock::time_point now);
  // The right PIN clears the address's record.
  void succeeded(const std::string& ip);
  // How long an address waits after its `failures`-th wrong PIN.
  static Clock::duration wait(int failures);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last{};
  };
  static constexpr std::string_view kOverflow = "*";
  Record& recordOf(const std::string& ip, Clock::time_point now);  // under mu_; made when missing

  std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;  // guarded by mu_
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
