#pragma once
// The floor on how fast a request body arrives: every window must bring rate × window bytes, or the
// body's next wait ends at the window's end. A peer that sends a byte now and then never trips the
// stall time-out, yet would hold a handler thread for as long as it likes. Checked per read at the
// cost of an addition; the clock is read only when a window is complete.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::http {

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // bytesPerSecond 0: no floor.
  BodyPace(std::uint64_t bytesPerSecond, std::chrono::milliseconds window)
      : need_(bytesPerSecond * static_cast<std::uint64_t>(window.count()) / 1000), window_(window) {}

  // The first window begins at `at`: when the body could first arrive.
  void start(Clock::time_point at) {
    got_ = 0;
    end_ = need_ == 0 ? Clock::time_point::max() : at + window_;
  }

  // Counts body bytes that arrived; a window that brought its share makes way for the next.
  void arrived(std::size_t n) {
    got_ += n;
    if (need_ != 0 && got_ >= need_) start(Clock::now());
  }

  // A read that has to wait may wait until then; past it the body is too slow.
  [[nodiscard]] Clock::time_point deadline() const { return end_; }

 private:
  std::uint64_t need_;
  std::chrono::milliseconds window_;
  std::uint64_t got_ = 0;
  Clock::time_point end_ = Clock::time_point::max();
};

}  // namespace qv::http
