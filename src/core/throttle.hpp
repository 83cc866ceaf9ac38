#pragma once
// An action run at most once per period; calls inside the period get the last run's result.

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

template <class T>
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration period) : period_(period) {}

  // Runs `action` unless it ran less than one period before `now`, and gives the result of the run
  // that counts. Calls wait for each other, so two at the same moment run the action once.
  template <class F>
  T operator()(F&& action, Clock::time_point now = Clock::now()) {
    const std::lock_guard lock(mu_);
    if (!last_ || now - last_->at >= period_) last_.emplace(Last{now, std::forward<F>(action)()});
    return last_->result;
  }

 private:
  struct Last {
    Clock::time_point at;
    T result;
  };
  std::mutex mu_;
  Clock::duration period_;
  std::optional<Last> last_;
};

}  // namespace qv
