/*
 * Runs runChores over hand-made chores and checks that it returns on a stop request, whether this
 * comes from inside a chore or from another thread. Each chore returns the wait before its next
 * run.
 */
#include "app/chores.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Chores, EachRunsAtItsOwnPaceOnOneThreadUntilStopped) {
  std::stop_source stop;
  std::vector<char> order;
  int quick = 0;
  std::vector<Chore> chores;
  chores.push_back({[&] {
                      order.push_back('q');
                      // Stops from inside the third run, on the loop's own thread; the 1 ms
                      // returned afterwards must not lead to a fourth.
                      if (++quick == 3) stop.request_stop();
                      return Chore::Clock::duration(1ms);
                    },
                    {}});
  // Due only long after the stop: never runs.
  chores.push_back({[&] {
                      order.push_back('h');
                      return Chore::Clock::duration(1h);
                    },
                    1h});
  runChores(std::move(chores), stop.get_token());
  EXPECT_EQ(order, (std::vector<char>{'q', 'q', 'q'}));
}

TEST(Chores, AStopRequestEndsTheWaitAtOnce) {
  for (const bool withChores : {false, true}) {
    int runs = 0;
    std::jthread worker([&](std::stop_token stop) {
      std::vector<Chore> chores;
      if (withChores)
        chores.push_back({[&] {
                            ++runs;
                            return Chore::Clock::duration(1h);
                          },
                          {}});
      runChores(std::move(chores), stop);
    });
    worker.request_stop();
    worker.join();  // returns at once, not after the hour
    // Zero runs is valid as well: the stop may arrive before the first chore starts. A second run
    // would need the hour to pass.
    EXPECT_LE(runs, 1) << withChores;
  }
}

}  // namespace
}  // namespace qv
