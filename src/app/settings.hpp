#pragma once
// The settings file: config.json in the "Quorvane" folder of the user's config folder, holding the
// upload folder the user chose and, once set, keepNames and the LocalSend receiver's two settings.

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "inbox/free_space.hpp"

namespace qv {

inline constexpr std::int64_t kMaxMinFreeMiB = std::int64_t{1} << 30;  // 1 PiB: far beyond any disk

struct appConfig {
  std::string uploadDir;
  // Written only when they differ from these defaults: the file of a user who never sets them
  // stays as it always was.
  bool keepNames = false;
  bool localSend = true;  // the LocalSend receiver (port 53317)
  std::string pin;        // "" = LocalSend senders need no PIN
  // MiB every upload leaves free on the upload folder's file system; 0 turns the floor off.
  std::int64_t minFreeMiB = kDefaultMinFreeMiB;
  // The interface name or IPv4 address to advertise to phones; "" = chosen automatically.
  std::string advertise;
  bool background = false;  // closing the window hides it and receiving goes on
};

std::string configFilePath();
// The saved settings or the failure to read or parse the file. uploadDir is "" when absent or
// null; keepNames, localSend and background take only a JSON boolean, pin and advertise only a text and
// minFreeMiB only a whole number from 0 to kMaxMinFreeMiB, and a value of another kind is no failure. Member
// names count in any letter case.
Result<appConfig> loadAppConfig();
Status saveAppConfig(const appConfig& config);
// Reads the file, lets `change` edit it and writes it back, so the members a caller does not touch
// keep their saved values (an unreadable file counts as the defaults). Updates in this process
// never overlap.
Status updateAppConfig(const std::function<void(appConfig&)>& change);
// The default folder, replaced by the saved one when that is usable.
std::string uploadDirAtStart();
// The saved keepNames; false when the file cannot be read.
bool keepNamesAtStart();

}  // namespace qv
