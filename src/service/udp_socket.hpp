#pragma once
// The discovery socket and its stop signal, shared between the discovery worker and shutdown.

#include <atomic>

namespace qv {

// A bound UDP socket. close() may come from another thread: it wakes a blocked receive (which then
// fails) and the descriptor itself is released with the object, so it is never reused under a
// reader's feet.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool closed() const { return closed_.load(); }
  void close();

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// One-shot: raised once, never lowered.
class StopSignal {
 public:
  void raise() { raised_.store(true); }
  [[nodiscard]] bool raised() const { return raised_.load(); }

 private:
  std::atomic<bool> raised_{false};
};

}  // namespace qv
