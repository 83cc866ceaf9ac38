// An action run at most once per period, the calls in between answered with its result.
#include <gtest/gtest.h>

#include <string>

#include "core/throttle.hpp"

namespace qv {
namespace {

TEST(Throttle, RunsOncePerPeriodAndRepeatsTheResult) {
  using namespace std::chrono_literals;
  Throttle<std::string> t(2s);
  const Throttle<std::string>::Clock::time_point t0{};
  int runs = 0;
  const auto action = [&] { return "run " + std::to_string(++runs); };
  const struct {
    std::chrono::milliseconds at;
    const char* result;
  } calls[] = {
      {0ms, "run 1"},    {1ms, "run 1"},    {1999ms, "run 1"},  // inside the first period
      {2000ms, "run 2"}, {3000ms, "run 2"},                     // a period after the first run
      {4100ms, "run 3"},
  };
  for (const auto& c : calls) EXPECT_EQ(t(action, t0 + c.at), c.result) << c.at.count();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace qv
