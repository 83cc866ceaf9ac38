#pragma once
// The settings file: config.json in the "Quorvane" folder of the user's config folder, holding the
// upload folder the user chose and the LocalSend receiver's two settings.

#include <string>

#include "core/result.hpp"

namespace qv {

struct appConfig {
  std::string uploadDir;
  // Written only when they differ from these defaults, so the file of someone who never set them
  // keeps its one-member form.
  bool localSend = true;  // the LocalSend receiver (port 53317)
  std::string pin;        // "" = LocalSend senders need no PIN
};

std::string configFilePath();
// The saved folder ("" when absent or null) or the failure to read or parse the file.
Result<std::string> loadAppConfig();
// The whole file. `localSend` and `pin` of another type than their own are left at the default.
Result<appConfig> loadSettings();
Status saveAppConfig(const appConfig& config);
// The default folder, replaced by the saved one when that is usable.
std::string uploadDirAtStart();

}  // namespace qv
