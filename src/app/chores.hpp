#pragma once
// The program's periodic chores (forgetting clients gone quiet, expiring unfinished resumable
// uploads) on one thread, each at its own pace: housekeeping costs one idle thread however many
// chores there are.

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

namespace qv {

struct Chore {
  using Clock = std::chrono::steady_clock;
  // Does the chore once and gives the wait before the next time.
  std::function<Clock::duration()> run;
  Clock::duration firstAfter{};  // the wait before the first time; zero: at once
};

// Runs the chores until `stop` is requested, which ends a wait at once. A chore that runs long
// delays the others; each is meant to take a moment.
void runChores(std::vector<Chore> chores, std::stop_token stop);

}  // namespace qv
