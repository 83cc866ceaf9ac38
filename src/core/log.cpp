/*
 * Writes timestamped lines to an append-only file or standard error, and lets the file be switched
 * while other threads print. Log guards the current file with its own lock and takes the logger's
 * lock inside it, never the reverse. open() reads the stored path, so setup() and moveTo() set
 * that first.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/platform.hpp"

namespace qv {

Result<std::shared_ptr<LogFile>> LogFile::openAppend(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return Error::fromErrno("open " + path, errno);
  return std::shared_ptr<LogFile>(new LogFile(std::move(fd)));
}

std::string Logger::formatLine(std::string_view message, long long unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Logger::print(std::string_view message) {
  // Held from reading the clock to the write, so lines land in the order of their timestamps
  // unless the clock is set back.
  std::lock_guard lock(mu_);
  const auto now = std::chrono::system_clock::now();
  const std::string line =
      formatLine(message, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const int fd = dest_ ? dest_->fd_.get() : STDERR_FILENO;
  if (fd < 0) return;  // the file was closed: lines are dropped
  // One write; a short write on a regular file only happens when the disk is full.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

void Logger::setDestination(std::shared_ptr<LogFile> file) {
  std::lock_guard lock(mu_);
  dest_ = std::move(file);
}

void Logger::close(LogFile& file) {
  // Shares print()'s lock, so the descriptor cannot be closed, and its number reused, between
  // print() fetching it and writing to it.
  std::lock_guard lock(mu_);
  file.fd_.reset();
}

void Log::setup(const std::string& uploadDir) {
  const std::string name(kLogFileName);
  std::string p = platform::joinClean(uploadDir, name);
  if (platform::dirName(p) == ".") p = platform::joinClean(platform::homeDir(), name);
  setPath(std::move(p));
  (void)open();
}

Status Log::open() {
  const std::string p = path();
  const std::string dir = platform::dirName(p);
  if (!dir.empty() && dir != ".") {
    if (Status made = platform::makeDirs(dir); !made) return wrap("创建日志目录失败: ", made.error());
  }
  std::lock_guard lock(mu_);
  // The old file closes before the new one opens. If that opening fails, the logger still points
  // at the closed file and drops lines until a later open() succeeds.
  if (file_) {
    logger_.close(*file_);
    file_.reset();
  }
  Result<std::shared_ptr<LogFile>> opened = LogFile::openAppend(p);
  if (!opened) return wrap("打开日志失败: ", opened.error());
  file_ = *opened;
  logger_.setDestination(file_);
  return {};
}

Status Log::moveTo(std::string p) {
  const std::string old = path();
  setPath(std::move(p));
  Status opened = open();
  if (!opened) {
    // The failed open() may already have closed the old file, so restoring the path is not enough
    // and it is opened again. The caller still gets the first failure.
    setPath(old);
    (void)open();
  }
  return opened;
}

void Log::close() {
  std::lock_guard lock(mu_);
  if (file_) {
    logger_.close(*file_);
    file_.reset();
  }
}

}  // namespace qv
