/*
 * Hands the log path to the desktop only after stat succeeds, so an empty or missing path returns
 * an error instead.
 */
#include "app/open_log.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/i18n.hpp"
#include "core/launch.hpp"

namespace qv {

Status openLog(const std::string& path) {
  if (path.empty()) return Error{std::string(tr("日志尚未初始化")), {}};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno);
  return openFileDefault(path);
}

}  // namespace qv
