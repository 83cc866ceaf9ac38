#pragma once
// The UDP discovery responder: answers the probe on port 5001 with this computer's name and server
// URL, so a phone learns the HTTP port without typing an address.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "core/log.hpp"

namespace qv {

class DiscoveryResponder {
 public:
  static constexpr std::uint16_t kPort = 5001;

  // Replies carry the URL of the HTTP service at `httpPort`, read for each reply.
  DiscoveryResponder(Log& log, const std::atomic<std::int64_t>& httpPort) : log_(log), httpPort_(httpPort) {}
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds the port on every address and answers probes until `stop` is requested or close() is
  // called (the discovery worker). Logs its start, or why it could not bind. Returns at once after
  // close().
  void run(std::stop_token stop);
  // Closes the socket: a run() waiting for a probe returns. Thread-safe; any number of times.
  void close();

 private:
  void answer(int fd);

  Log& log_;
  const std::atomic<std::int64_t>& httpPort_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  int liveFd_ = -1;      // the socket run() reads; guarded by mu_, owned by run()
};

}  // namespace qv
