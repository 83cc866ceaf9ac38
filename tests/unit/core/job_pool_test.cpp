#include "core/job_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

// One worker held busy by a first job: what is queued behind it runs in priority order, the cap
// refuses the job past it, and stop() hands every queued job `dropped`.
TEST(JobPool, WaitedForFirstCapRefusesAndStopDrops) {
  JobPool pool(1, 3);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.submit(
      [&](bool) {
        started.set_value();
        go.wait();
      },
      JobPool::Priority::waitedFor));
  started.get_future().wait();

  std::mutex m;
  std::vector<int> order;
  const auto job = [&](int id) {
    return [&, id](bool dropped) {
      const std::scoped_lock lock(m);
      order.push_back(dropped ? -id : id);
    };
  };
  EXPECT_TRUE(pool.submit(job(1), JobPool::Priority::ahead));
  EXPECT_TRUE(pool.submit(job(2), JobPool::Priority::waitedFor));
  EXPECT_TRUE(pool.submit(job(3), JobPool::Priority::ahead));
  EXPECT_FALSE(pool.submit(job(4), JobPool::Priority::waitedFor)) << "past the cap";

  release.set_value();
  // Wait for the three to run: a job queued now lands after them.
  while (true) {
    {
      const std::scoped_lock lock(m);
      if (order.size() == 3) break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));

  // Held busy again, with one queued: stop() drops it and joins.
  std::promise<void> hold;
  std::promise<void> busy;
  ASSERT_TRUE(pool.submit(
      [&](bool) {
        busy.set_value();
        hold.get_future().wait();
      },
      JobPool::Priority::waitedFor));
  busy.get_future().wait();
  ASSERT_TRUE(pool.submit(job(5), JobPool::Priority::ahead));
  std::thread stopper([&] { pool.stop(); });
  // The queued job hears it was dropped while the running one still runs.
  while (true) {
    {
      const std::scoped_lock lock(m);
      if (order.size() == 4) break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(order.back(), -5);
  hold.set_value();
  stopper.join();
  EXPECT_FALSE(pool.submit(job(6), JobPool::Priority::waitedFor)) << "after stop";
}

}  // namespace
}  // namespace qv
