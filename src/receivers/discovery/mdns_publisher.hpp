#pragma once
// Announces the HTTP service on the LAN by multicast DNS through the desktop's own Avahi daemon:
// "_http._tcp" under the device name, with TXT "path=/", so a browser or a DNS-SD browser finds it
// as http://<host>.local:<port>. The program runs no responder of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "core/result.hpp"

namespace qv {

class MdnsPublisher {
 public:
  // Told of every change of url() (on the publisher's own thread, so it must not wait).
  using UrlChanged = std::function<void(const std::string& url)>;

  // Starts publishing `name` (cut to a DNS label) at `port` on a thread of its own. Follows the
  // daemon: without it one log line, and the service is published once it appears; a name taken on
  // the LAN gives way to Avahi's alternative ("name #2"). Fails only when built without Avahi or
  // when the thread cannot start.
  static Result<std::unique_ptr<MdnsPublisher>> start(Log& log, std::string name, std::uint16_t port,
                                                      UrlChanged changed = {});
  ~MdnsPublisher();  // stop()s
  MdnsPublisher(const MdnsPublisher&) = delete;
  MdnsPublisher& operator=(const MdnsPublisher&) = delete;

  // Withdraws the service and joins the thread; url() is "" from then on. Call it from one thread;
  // url() may run beside it.
  void stop();
  // "http://<host>.local:<port>" while the daemon runs, "" otherwise. Thread-safe.
  [[nodiscard]] std::string url() const;
  // Waits until the daemon first answered (or was found absent), at most `limit`: the start lines
  // then name the address without holding the start for long.
  void waitFirstAnswer(std::chrono::milliseconds limit) const;

  struct State;

 private:
  explicit MdnsPublisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether an Avahi daemon owns its name on the system bus; answers within about `limit` even when
// the bus does not answer (then false).
bool avahiDaemonRunning(std::chrono::milliseconds limit = std::chrono::milliseconds(800));

}  // namespace qv
