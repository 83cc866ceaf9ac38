#pragma once
// The process's log: one line per message, "YYYY/MM/DD HH:MM:SS message\n", each line handed to the
// system in a single write() so concurrent lines never interleave and nothing is buffered here.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/published.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qv {

// The log file's name, in the upload folder.
inline constexpr std::string_view kLogFileName = "Quorvane日志.log";

// A value for a log line: texts (client file names, tags, paths, error messages) go through
// text::logValue, so none can forge a line; numbers pass unchanged.
template <class T>
decltype(auto) logArg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return text::logValue(std::string_view(value));
  } else {
    return (value);
  }
}

// The message of a log line: the format text as written, each value made safe by logArg.
template <class... Args>
std::string formatLogMessage(fmt::format_string<Args...> format, const Args&... args) {
  return fmt::format(fmt::runtime(fmt::string_view(format)), logArg(args)...);
}

// A log file opened for appending (O_APPEND, created 0644). Closing it keeps the object alive so a
// logger still pointing at it drops lines instead of writing to a reused descriptor.
class LogFile {
 public:
  static Result<std::shared_ptr<LogFile>> openAppend(const std::string& path);

 private:
  explicit LogFile(UniqueFd fd) : fd_(std::move(fd)) {}
  friend class Logger;
  UniqueFd fd_;  // guarded by the logger's lock
};

class Logger {
 public:
  // Writes one line to the destination; a failed write is dropped.
  void print(std::string_view message);

  // Only the values are made safe (logArg): the format text is the program's own.
  template <class... Args>
  void printf(fmt::format_string<std::type_identity_t<Args>...> format, const Args&... args) {
    print(formatLogMessage<Args...>(format, args...));
  }

  // nullptr means standard error.
  void setDestination(std::shared_ptr<LogFile> file);
  // Closes `file`; a destination that still names it drops lines from now on.
  void close(LogFile& file);

  // The line as print() writes it, for a given wall-clock second (local time).
  static std::string formatLine(std::string_view message, long long unixSeconds);

 private:
  std::mutex mu_;
  std::shared_ptr<LogFile> dest_;  // guarded by mu_
};

// The program's log: its path, the open file and the logger that writes to it. Until a file opens
// lines go to standard error; after close() they are dropped. Passed to whoever writes lines.
class Log {
 public:
  // The log file of the upload folder `uploadDir` (in the home folder when that names no folder),
  // opened at once. A failure to open is not reported: lines stay on standard error.
  void setup(const std::string& uploadDir);
  // Opens path() for appending (making its folder), closing the file open before. Fails with
  // "创建日志目录失败: …" or "打开日志失败: …".
  Status open();
  // Moves the log to `path`. When it cannot be opened there, it stays where it was and the failure
  // is given.
  Status moveTo(std::string path);
  // Closes the file; later lines are dropped.
  void close();

  // "" until set up. Read without a lock by any thread.
  [[nodiscard]] std::string path() const { return path_.load(); }
  void setPath(std::string path) { path_.store(std::move(path)); }

  void print(std::string_view message) { logger_.print(message); }
  // Only the values are made safe (logArg): the format text is the program's own.
  template <class... Args>
  void printf(fmt::format_string<std::type_identity_t<Args>...> format, const Args&... args) {
    logger_.print(formatLogMessage<Args...>(format, args...));
  }

 private:
  PublishedText path_;
  std::mutex mu_;                  // guards file_; the logger's own lock is taken inside it
  std::shared_ptr<LogFile> file_;  // guarded by mu_
  Logger logger_;
};

}  // namespace qv
