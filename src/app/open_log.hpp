#pragma once
// The log file shown in the desktop's default application.

#include <string>

#include "core/result.hpp"

namespace qv {

// Opens the log at `path` with the default application. Fails with "日志尚未初始化" while there
// is no log path, and with the system's reason when nothing is there, before starting anything.
Status openLog(const std::string& path);

}  // namespace qv
