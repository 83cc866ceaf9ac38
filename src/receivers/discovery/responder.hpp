#pragma once
// The UDP discovery responder: answers the probe on port 5001 with this computer's name and server
// URL, so a phone learns the HTTP port without typing an address.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/log.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "net/address_book.hpp"
#include "receivers/receiver.hpp"

namespace qv {

class DiscoveryResponder {
 public:
  static constexpr std::uint16_t kPort = 5001;

  // Replies carry the URL of the HTTP service at `httpPort`, read for each reply, with the address
  // of the interface the probe came in on (the advertised one for loopback). While `paused` holds
  // no probe is answered: a phone finds no computer that would refuse its files.
  DiscoveryResponder(Log& log, const std::atomic<std::int64_t>& httpPort, const AddressBook& addresses,
                     const std::atomic<bool>& paused)
      : log_(log), httpPort_(httpPort), addresses_(addresses), paused_(paused) {}
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds `port` (0: any free one) on every address. Fails with "listen udp :<port>: …", or when
  // closed already.
  Status bind(std::uint16_t port = kPort);
  // The port bound; 0 before.
  [[nodiscard]] std::uint16_t port() const;
  // Answers probes until `stop` is requested or close() is called (the discovery worker). Binds
  // kPort first unless bound, logging the start or why it could not bind.
  void run(std::stop_token stop);
  // Closes the socket: a run() waiting for a probe returns, a later bind() fails. Thread-safe.
  void close();

 private:
  void answer(int fd);
  [[nodiscard]] bool closed() const;

  Log& log_;
  const std::atomic<std::int64_t>& httpPort_;
  const AddressBook& addresses_;
  const std::atomic<bool>& paused_;
  mutable std::mutex mu_;
  bool closed_ = false;     // guarded by mu_
  UniqueFd socket_;         // set once by bind(), under mu_; closed with the object
  std::uint16_t port_ = 0;  // guarded by mu_
};

// The responder as a way in: bound at start-up, answering on a thread of its own.
class DiscoveryReceiver final : public Receiver {
 public:
  DiscoveryReceiver(Log& log, const std::atomic<std::int64_t>& httpPort, const AddressBook& addresses,
                    const std::atomic<bool>& paused)
      : log_(log), responder_(log, httpPort, addresses, paused) {}
  ~DiscoveryReceiver() override { stop(); }

  // Binds port 5001; a failure is logged ("UDP 发现监听失败(5001): …") and given back.
  Status bind() override;
  void start() override;
  void stop() override;

 private:
  Log& log_;
  DiscoveryResponder responder_;
  std::jthread worker_;  // last: joined before the responder goes
};

}  // namespace qv
