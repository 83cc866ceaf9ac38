/*
 * Checks the two ways of starting another program: handing a path to the desktop's opener, and
 * running a command to its end while collecting its output. The opener tests use a substitute
 * opener and compare what it reports through received(); the runCaptured tests run ordinary system
 * tools. In both, arguments must arrive exactly as given, with no shell between. For runCaptured,
 * failing to start is an error, whereas a nonzero exit status or a timeout is a successful result
 * that carries the details.
 */
#include "core/launch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "unit/support/fake_opener.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using LaunchTest = testing::FakeOpenerTest;

TEST_F(LaunchTest, PathsReachTheOpenerAsOneArgumentWithoutAShell) {
  for (const std::string& path :
       {std::string("/tmp/a b/照片"), dir_.string() + "/x; touch pwned",
        std::string("$(touch ") + dir_.string() + "/pwned2)", std::string("'\"`*")}) {
    // Clears the last round's output, so received() cannot be satisfied by an older path.
    fs::remove(out_);
    ASSERT_TRUE(openPath(path).ok());
    EXPECT_EQ(received(), path + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  // The second path would create this relative name in the working folder if a shell ran it.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(LaunchTest, AMissingOpenerIsAFailure) {
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  const Status st = openFileDefault("/tmp/x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("xdg-open"), std::string::npos);
}

// In the script `$$` is the opener's own process, so both lines describe how it was started, not
// the state of readlink or grep.
TEST_F(LaunchTest, TheOpenerStartsWithDefaultSignalsAndNoInput) {
  // What this process ignores (SIGPIPE) or blocks is not handed down.
  makeOpener("/usr/bin/readlink /proc/$$/fd/0\n/usr/bin/grep -E '^Sig(Blk|Ign)' /proc/$$/status\n");
  // Ignored and blocked signals survive fork and exec unless they are reset, so both are set here
  // to be found in the child if they leak.
  const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const Status st = openPath("x");
  // Restored before any ASSERT can leave the test, or later tests would inherit the altered signal
  // state.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(st.ok()) << st.error().message;

  const std::string got = received();
  EXPECT_TRUE(got.starts_with("/dev/null\n")) << got;
  EXPECT_NE(got.find("SigBlk:\t0000000000000000\n"), std::string::npos) << got;
  const std::size_t ign = got.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << got;
  // The label is 8 characters long and 16 hex digits follow. Signal n is bit n - 1, so SIGPIPE, 13
  // on Linux, is 0x1000.
  const unsigned long long ignored = std::stoull(got.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << got;
}

TEST(RunCaptured, BothStreamsAndTheExitStatusOfAProgramThatEnds) {
  // ls names the one folder that is there on standard output and the missing one on standard error.
  const Result<CommandOutput> r = runCaptured({"ls", "-d", "/", "/no such dir"}, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "/\n");
  EXPECT_NE(r->err.find("/no such dir"), std::string::npos) << r->err;
  EXPECT_EQ(r->exitStatus, 2);
  EXPECT_FALSE(r->timedOut);

  const Result<CommandOutput> none = runCaptured({"true"}, std::chrono::seconds(10));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->exitStatus, 0);
  EXPECT_EQ(none->out, "");
}

// Far more is written than a pipe holds, so reading must go on after the 1000 bytes are kept;
// otherwise head would block or die instead of ending with 0.
TEST(RunCaptured, OutputPastTheLimitIsDroppedAndTheProgramStillEnds) {
  const Result<CommandOutput> r =
      runCaptured({"head", "-c", "10000000", "/dev/zero"}, std::chrono::seconds(30), 1000);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out.size(), 1000U);
  EXPECT_EQ(r->exitStatus, 0);
}

TEST(RunCaptured, AProgramPastItsTimeLimitIsKilledAndReaped) {
  const Result<CommandOutput> r = runCaptured({"sleep", "30"}, std::chrono::milliseconds(200));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitStatus, -1);
  // Reaped: no sleep is left among this process's children, running or a zombie.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The kernel lists children per thread, which is why each task is visited.
    std::ifstream children(task.path() / "children");
    for (std::string pid; children >> pid;) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      comm >> name;
      EXPECT_NE(name, "sleep") << pid;
    }
  }
}

TEST(RunCaptured, AMissingProgramIsNoSuchFileAndArgumentsReachItUntouched) {
  const Result<CommandOutput> r = runCaptured({"quorvane-no-such-tool"}, std::chrono::seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  EXPECT_NE(r.error().message.find("quorvane-no-such-tool"), std::string::npos);

  // printf repeats its format for each argument, so the bars show where one argument ends and the
  // next begins.
  const Result<CommandOutput> echo =
      runCaptured({"printf", "%s|", "$(id)", "a b", ";ls"}, std::chrono::seconds(5));
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->out, "$(id)|a b|;ls|");
}

}  // namespace
}  // namespace qv
