/*
 * Checks that an empty or missing log path is reported as an error, and that an existing file's
 * path reaches the fake opener.
 */
#include "app/open_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "unit/support/fake_opener.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using OpenLogTest = testing::FakeOpenerTest;

TEST_F(OpenLogTest, ChecksThePathBeforeStartingTheOpener) {
  Status st = openLog("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "日志尚未初始化");

  st = openLog((dir_ / "gone.log").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, std::errc::no_such_file_or_directory);
  // An opener started by mistake would need a moment to write its output, so absence is checked
  // after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(out_));

  std::ofstream(dir_ / "here.log") << "x";
  ASSERT_TRUE(openLog((dir_ / "here.log").string()).ok());
  EXPECT_EQ(received(), (dir_ / "here.log").string() + "\n");
}

}  // namespace
}  // namespace qv
