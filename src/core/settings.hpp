#pragma once
// The settings file: config.json in the "Quorvane" folder of the user's config folder, holding the
// upload folder the user chose.

#include <string>

#include "core/result.hpp"

namespace qv {

struct appConfig {
  std::string uploadDir;
};

std::string configFilePath();
// The saved folder ("" when absent or null) or the failure to read or parse the file.
Result<std::string> loadAppConfig();
Status saveAppConfig(const appConfig& config);
// The default folder, replaced by the saved one when that is usable.
std::string uploadDirAtStart();

}  // namespace qv
