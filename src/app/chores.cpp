/*
 * Runs periodic chores in turn on the calling thread, earliest due first, until a stop is
 * requested. Each run returns the delay to its next turn, so a slow chore holds up the others.
 */
#include "app/chores.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qv {

void runChores(std::vector<Chore> chores, std::stop_token stop) {
  std::vector<Chore::Clock::time_point> due;
  due.reserve(chores.size());
  const Chore::Clock::time_point start = Chore::Clock::now();
  for (const Chore& chore : chores) due.push_back(start + chore.firstAfter);

  std::mutex mu;
  std::condition_variable_any wake;  // woken only by the stop request
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    const auto next = std::min_element(due.begin(), due.end());
    if (next == due.end()) {
      wake.wait(lock, stop, [] { return false; });
      return;
    }
    // The predicate stays false, so timeout and stop both return false; only the token tells them
    // apart.
    if (wake.wait_until(lock, stop, *next, [] { return false; }) || stop.stop_requested()) return;
    const auto i = static_cast<std::size_t>(next - due.begin());
    due[i] = Chore::Clock::now() + chores[i].run();
  }
}

}  // namespace qv
