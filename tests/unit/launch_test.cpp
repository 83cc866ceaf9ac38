#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/open_log.hpp"
#include "core/launch.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A fake xdg-open on PATH that writes its arguments, one per line, into a file.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-launch-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    out_ = dir_ / "args.txt";
    const fs::path fake = dir_ / "bin" / "xdg-open";
    // The script writes to a .tmp file and then renames it, so once args.txt exists it is complete
    // and received() cannot read half of it. mv needs its full path because PATH holds just the
    // fake's folder.
    std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << out_.string()
                        << ".tmp\"\n/bin/mv \"" << out_.string() << ".tmp\" \"" << out_.string() << "\"\n";
    fs::permissions(fake, fs::perms::owner_all);
    oldPath_ = std::getenv("PATH");
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The arguments the fake received, waiting a bounded time for it to run.
  std::string received() {
    // At most 200 waits of 10 ms, about two seconds; if the file still isn't there, the result is
    // an empty string.
    for (int i = 0; i < 200 && !fs::exists(out_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_, out_;
  std::string oldPath_;
};

TEST_F(LaunchTest, PathsReachTheOpenerAsOneArgumentWithoutAShell) {
  for (const std::string& path :
       {std::string("/tmp/a b/照片"), dir_.string() + "/x; touch pwned",
        std::string("$(touch ") + dir_.string() + "/pwned2)", std::string("'\"`*")}) {
    // Without this, received() would find the previous path's file and return at once.
    fs::remove(out_);
    ASSERT_TRUE(openPath(path).ok());
    // One argument gives one line, so a path split at its space would show up as an extra newline.
    EXPECT_EQ(received(), path + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(LaunchTest, AMissingOpenerIsAFailure) {
  // This folder is not created, so the lookup of xdg-open finds nothing.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  const Status st = openFileDefault("/tmp/x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("xdg-open"), std::string::npos);
}

TEST_F(LaunchTest, OpenLogChecksThePathBeforeStartingTheOpener) {
  Status st = openLog("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "日志尚未初始化");

  st = openLog((dir_ / "gone.log").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, std::errc::no_such_file_or_directory);
  // Gives an opener started by mistake time to leave its file before the check that none exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(out_));

  std::ofstream(dir_ / "here.log") << "x";
  ASSERT_TRUE(openLog((dir_ / "here.log").string()).ok());
  EXPECT_EQ(received(), (dir_ / "here.log").string() + "\n");
}

}  // namespace
}  // namespace qv
