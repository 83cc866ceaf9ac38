#pragma once
// A way in (the LAN service, its UDP discovery, the LocalSend receiver). Start-up binds every
// receiver first, so a port that cannot be had is known and reported then, never only logged later
// by a worker; then each serves on threads it owns until stop().

#include "core/result.hpp"

namespace qv {

class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  virtual ~Receiver() = default;

  // Claims the ports it listens on. Nothing is served yet: what the service shows must be ready
  // before the first peer is answered.
  virtual Status bind() = 0;
  // Serves on its own threads; called once, after bind() succeeded.
  virtual void start() = 0;
  // Closes its sockets and joins its threads; safe before start() and more than once.
  virtual void stop() = 0;
};

}  // namespace qv
