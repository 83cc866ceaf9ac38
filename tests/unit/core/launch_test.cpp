#include "core/launch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <filesystem>

#include "unit/support/fake_opener.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using LaunchTest = testing::FakeOpenerTest;

TEST_F(LaunchTest, PathsReachTheOpenerAsOneArgumentWithoutAShell) {
  for (const std::string& path :
       {std::string("/tmp/a b/照片"), dir_.string() + "/x; touch pwned",
        std::string("$(touch ") + dir_.string() + "/pwned2)", std::string("'\"`*")}) {
    fs::remove(out_);
    ASSERT_TRUE(openPath(path).ok());
    EXPECT_EQ(received(), path + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(LaunchTest, AMissingOpenerIsAFailure) {
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  const Status st = openFileDefault("/tmp/x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("xdg-open"), std::string::npos);
}

TEST_F(LaunchTest, TheOpenerStartsWithDefaultSignalsAndNoInput) {
  // What this process ignores (SIGPIPE) or blocks is not handed down.
  makeOpener("/usr/bin/readlink /proc/$$/fd/0\n/usr/bin/grep -E '^Sig(Blk|Ign)' /proc/$$/status\n");
  const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const Status st = openPath("x");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(st.ok()) << st.error().message;

  const std::string got = received();
  EXPECT_TRUE(got.starts_with("/dev/null\n")) << got;
  EXPECT_NE(got.find("SigBlk:\t0000000000000000\n"), std::string::npos) << got;
  const std::size_t ign = got.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << got;
  const unsigned long long ignored = std::stoull(got.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << got;
}

}  // namespace
}  // namespace qv
