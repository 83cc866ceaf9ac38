/*
 * Checks what a log line looks like and where it goes as the log is set up, closed, reopened and
 * moved. setup() derives the file from the upload folder and opens it; printf() then appends
 * stamped lines. Afterwards the destination changes through setPath() followed by open(), or
 * through moveTo(), and the two differ when they fail. A log that never had a file writes to
 * standard error, while one that was closed or lost its file drops lines silently. The tests read
 * files back through messages(), which checks and strips the stamp.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Several tests also create a folder of this name, which makes opening the log file there fail.
constexpr const char* kLogName = "Quorvane日志.log";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the closing line feed, so `a\n` is one line, while an extra line feed shows up
  // as an empty line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The message part of each line, checking the date-and-time prefix on the way.
std::vector<std::string> messages(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const std::string& l : lines(text)) {
    EXPECT_TRUE(std::regex_search(l, prefix)) << l;
    // The stamp takes 20 characters: 10 for the date, 8 for the time and two spaces. A shorter
    // line is kept whole, as substr would throw on it.
    out.push_back(l.size() >= 20 ? l.substr(20) : l);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

TEST(LogLine, Form) {
  // POSIX zone offsets count westward, so -8 means eight hours ahead of UTC. 1718000000 is
  // 06:13:20 UTC and prints as 14:13:20.
  ScopedEnv tz("TZ", "<+08>-8");
  // A line feed is added only when the message does not end in one; `two\n\n` therefore keeps both
  // and gains none.
  const std::pair<std::string, std::string> cases[] = {
      {"保存目录: /home/a", "2024/06/10 14:13:20 保存目录: /home/a\n"},
      {"ends in a line feed\n", "2024/06/10 14:13:20 ends in a line feed\n"},
      {"two\n\n", "2024/06/10 14:13:20 two\n\n"},
      {"", "2024/06/10 14:13:20 \n"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(Logger::formatLine(msg, 1718000000), want);
  EXPECT_EQ(Logger::formatLine("x", 0), "1970/01/01 08:00:00 x\n");
}

class LogTest : public ::testing::Test {
 protected:
  // Must stay above `logFile_`: members are initialised in order, and the path is built from this
  // folder.
  TempDir dir_;
  std::string logFile_ = (dir_ / kLogName).string();
};

TEST_F(LogTest, SetupOpensTheFileInTheUploadFolder) {
  Log log;
  EXPECT_EQ(log.path(), "");
  log.setup(dir_.str());
  EXPECT_EQ(log.path(), logFile_);
  log.printf("收到文件: tag={} name={} size={}", "默认", "a.jpg", 12);
  log.printf("ends in a line feed\n");
  EXPECT_EQ(messages(readFile(logFile_)),
            (std::vector<std::string>{"收到文件: tag=默认 name=a.jpg size=12", "ends in a line feed"}));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  Log log;
  log.setup(dir_.str());
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // The padding makes each line long enough for a torn or mixed write to break the pattern below.
  const std::string pad(300, 'p');
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.printf("t{} n{} {}", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> got = messages(readFile(logFile_));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  // The next line number expected from each thread. Lines of different threads may alternate
  // freely, but the total of 3200 and each thread's own count must hold.
  std::vector<int> next(kThreads, 0);
  const std::regex form(R"(^t(\d) n(\d+) p{300}$)");
  for (const std::string& m : got) {
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(m, sm, form)) << m;
    const int t = std::stoi(sm[1]);
    EXPECT_EQ(std::stoi(sm[2]), next[t]++);  // each thread's lines in its own order
  }
}

TEST_F(LogTest, RestartAppendsAndClosedLogDropsLines) {
  {
    Log first;
    first.setup(dir_.str());
    first.printf("run one");
    first.close();
    ::testing::internal::CaptureStderr();
    // A closed log does not fall back to standard error; the line is simply gone.
    first.printf("after close");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  Log second;
  second.setup(dir_.str());
  second.printf("run two");
  EXPECT_EQ(messages(readFile(logFile_)), (std::vector<std::string>{"run one", "run two"}));
}

TEST_F(LogTest, FolderInTheWayAtStartLeavesLinesOnStandardError) {
  std::filesystem::create_directory(logFile_);
  Log log;
  log.setup(dir_.str());  // the failure is not reported
  EXPECT_EQ(log.path(), logFile_);
  // setup() returns nothing, so open() is called again to see the reason.
  const Status again = log.open();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().message.starts_with("打开日志失败: ")) << again.error().message;
  EXPECT_EQ(again.error().code, std::errc::is_a_directory);
  ::testing::internal::CaptureStderr();
  log.printf("to standard error");
  EXPECT_EQ(messages(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"to standard error"});
}

TEST_F(LogTest, FailedOpenKeepsOrDropsAsDocumented) {
  Log log;
  log.setup(dir_.str());
  log.printf("before");

  // The folder cannot be made: the open file stays the destination.
  writeFile(dir_ / "plain", "not a folder");
  // `plain` is a file, so no folder can be made below it. The attempt fails before the open log is
  // touched.
  log.setPath((dir_ / "plain/sub" / kLogName).string());
  const Status mk = log.open();
  ASSERT_FALSE(mk.ok());
  EXPECT_TRUE(mk.error().message.starts_with("创建日志目录失败: ")) << mk.error().message;
  log.printf("still here");

  // The file cannot be opened: the old one is closed already, lines are dropped.
  std::filesystem::create_directories(dir_ / "other" / kLogName);
  log.setPath((dir_ / "other" / kLogName).string());
  const Status op = log.open();
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(op.error().message.starts_with("打开日志失败: ")) << op.error().message;
  ::testing::internal::CaptureStderr();
  log.printf("dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(messages(readFile(logFile_)), (std::vector<std::string>{"before", "still here"}));

  // A later successful open takes lines again.
  log.setPath(logFile_);
  ASSERT_TRUE(log.open().ok());
  log.printf("back");
  EXPECT_EQ(messages(readFile(logFile_)), (std::vector<std::string>{"before", "still here", "back"}));
}

TEST_F(LogTest, MoveToAPlaceThatFailsStaysWhereItWas) {
  Log log;
  log.setup(dir_.str());
  log.printf("before");
  std::filesystem::create_directories(dir_ / "other" / kLogName);
  // Unlike setPath() followed by open(), a failed move restores the path and keeps the old file in
  // use.
  const Status moved = log.moveTo((dir_ / "other" / kLogName).string());
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().message.starts_with("打开日志失败: ")) << moved.error().message;
  EXPECT_EQ(log.path(), logFile_);
  log.printf("after");
  EXPECT_EQ(messages(readFile(logFile_)), (std::vector<std::string>{"before", "after"}));

  // The folder `new` does not exist yet; the move creates it.
  ASSERT_TRUE(log.moveTo((dir_ / "new" / kLogName).string()).ok());
  log.printf("moved");
  EXPECT_EQ(messages(readFile(dir_ / "new" / kLogName)), std::vector<std::string>{"moved"});
}

TEST_F(LogTest, EmptyOrDotUploadFolderPutsTheLogInTheHomeFolder) {
  ScopedEnv home("HOME", dir_.str());
  // `./` and `a/..` both reduce to the working folder, so they are treated like `.`, and HOME, set
  // to the test folder, is used instead.
  for (const std::string upload : {"", ".", "./", "a/.."}) {
    Log log;
    log.setup(upload);
    EXPECT_EQ(log.path(), logFile_) << upload;
  }
  // Without a home folder: the bare name, in the working folder.
  ScopedEnv noHome("HOME", "");
  const std::filesystem::path old = std::filesystem::current_path();
  // The bare name is resolved against the working folder, so the test moves into its own folder
  // first. That setting is shared by the whole process and is put back before the check.
  std::filesystem::current_path(dir_.path());
  Log log;
  log.setup("");
  EXPECT_EQ(log.path(), kLogName);
  log.printf("here");
  std::filesystem::current_path(old);
  EXPECT_EQ(messages(readFile(logFile_)), std::vector<std::string>{"here"});
}

}  // namespace
}  // namespace qv
