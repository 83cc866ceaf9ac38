/*
 * Picks the log's path and opens the file there. setupLog stores the path before calling
 * openLogFile, which reads it back, and the path stays set even if opening fails.
 */
#include "app/app.hpp"
#include "core/platform.hpp"

namespace qv {

void App::setupLog() {
  const std::string name(kLogFileName);
  std::string path = platform::joinClean(uploadDir.load(), name);
  // A path with no folder of its own goes to the home folder.
  if (platform::dirName(path) == ".") path = platform::joinClean(platform::homeDir(), name);
  logPath.store(path);
  (void)openLogFile();
}

Status App::openLogFile() {
  const std::string path = logPath.load();
  const std::string dir = platform::dirName(path);
  if (!dir.empty() && dir != ".") {
    if (Status made = platform::makeDirs(dir); !made) return wrap("创建日志目录失败: ", made.error());
  }
  std::lock_guard lock(logMu);
  // The old file is let go first, so a failed open leaves logFile empty.
  if (logFile) {
    logger.close(*logFile);
    logFile.reset();
  }
  Result<std::shared_ptr<LogFile>> opened = LogFile::openAppend(path);
  if (!opened) return wrap("打开日志失败: ", opened.error());
  logFile = *opened;
  logger.setDestination(logFile);
  return {};
}

std::string App::GetLogPath() const {
  return logPath.load();
}

}  // namespace qv
