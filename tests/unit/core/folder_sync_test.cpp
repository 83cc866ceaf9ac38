// Group commit of folder syncs: a caller is answered only by a sync that started after it called.
#include "core/folder_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A stand-in for fsync that holds each call until the test lets it end, and counts them.
class HeldSyncs {
 public:
  int operator()(int /*dir*/) {
    std::unique_lock lock(mu_);
    const int mine = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine; });
    return mine == failing_ ? EIO : 0;
  }
  void release(int upTo) {
    const std::lock_guard lock(mu_);
    released_ = upTo;
    changed_.notify_all();
  }
  // Waits (bounded) until `n` syncs have started.
  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  int started() {
    const std::lock_guard lock(mu_);
    return started_;
  }
  void failNumber(int n) { failing_ = n; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  int failing_ = 0;
};

class FolderSyncTest : public ::testing::Test {
 protected:
  TempDir tmp;
  UniqueFd dir{::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  HeldSyncs held;
  FolderSync syncs{[this](int d) { return held(d); }};
};

TEST_F(FolderSyncTest, ASyncAlreadyRunningDoesNotCount) {
  std::atomic<bool> firstDone{false};
  std::atomic<bool> secondDone{false};
  std::jthread first([&] {
    EXPECT_TRUE(syncs.sync(dir.get()).ok());
    firstDone = true;
  });
  ASSERT_TRUE(held.waitStarted(1));
  // The change of the second caller comes after sync 1 was issued.
  std::jthread second([&] {
    EXPECT_TRUE(syncs.sync(dir.get()).ok());
    secondDone = true;
  });
  std::this_thread::sleep_for(50ms);
  held.release(1);
  first.join();
  EXPECT_TRUE(firstDone);
  // Sync 1 ended, yet the second caller must wait for a sync of its own.
  ASSERT_TRUE(held.waitStarted(2));
  EXPECT_FALSE(secondDone);
  held.release(2);
  second.join();
  EXPECT_TRUE(secondDone);
  EXPECT_EQ(held.started(), 2);
}

TEST_F(FolderSyncTest, CallersArrivingDuringOneSyncShareTheNext) {
  std::jthread first([&] { EXPECT_TRUE(syncs.sync(dir.get()).ok()); });
  ASSERT_TRUE(held.waitStarted(1));
  std::vector<std::jthread> waiting;
  waiting.reserve(8);
  for (int i = 0; i < 8; ++i) waiting.emplace_back([&] { EXPECT_TRUE(syncs.sync(dir.get()).ok()); });
  std::this_thread::sleep_for(50ms);
  held.release(100);
  first.join();
  for (auto& t : waiting) t.join();
  // Sync 1 for the first caller, one more for the eight that came while it ran.
  EXPECT_EQ(held.started(), 2);
}

TEST_F(FolderSyncTest, AFailedSyncFailsItsCallersOnly) {
  held.failNumber(2);
  std::jthread first([&] { EXPECT_TRUE(syncs.sync(dir.get()).ok()); });
  ASSERT_TRUE(held.waitStarted(1));
  Status second;
  std::jthread waiter([&] { second = syncs.sync(dir.get()); });
  std::this_thread::sleep_for(50ms);
  held.release(2);
  first.join();
  waiter.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code.value(), EIO);
  held.release(3);
  EXPECT_TRUE(syncs.sync(dir.get()).ok());  // a later change gets a later, good sync
}

TEST_F(FolderSyncTest, AFolderEntryIsSyncedOncePerRun) {
  ASSERT_TRUE(std::filesystem::create_directory(tmp.path() / "tag"));
  const UniqueFd child(::open((tmp.path() / "tag").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  held.release(100);
  EXPECT_TRUE(syncs.syncEntry(dir.get(), child.get()).ok());
  EXPECT_TRUE(syncs.syncEntry(dir.get(), child.get()).ok());
  EXPECT_EQ(held.started(), 1);
}

TEST(FolderSyncReal, SyncsAFolderHeldAsAPath) {
  TempDir tmp;
  const UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  FolderSync syncs;
  EXPECT_TRUE(syncs.sync(dir.get()).ok());
  EXPECT_TRUE(syncFolder(dir.get()).ok());
  EXPECT_FALSE(syncs.sync(-1).ok());
}

}  // namespace
}  // namespace qv
