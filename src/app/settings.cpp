#include "app/settings.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/durable_file.hpp"
#include "core/json.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace qv {

std::string configFilePath() {
  return platform::joinClean(platform::joinClean(platform::userConfigDir(), "Quorvane"), "config.json");
}

Result<appConfig> loadAppConfig() {
  const std::string path = configFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::fromErrno("open " + path, errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  const Json doc = Json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{"invalid character in " + path, {}};
  if (!doc.is_object()) return Error{"json: cannot unmarshal into appConfig", {}};
  // Every member whose name equals "uploadDir" but for letter case is read in turn: the last one
  // wins, null leaves the value as it is, and any other non-text value is a failure.
  appConfig config;
  for (const auto& [key, member] : doc.items()) {
    if (text::equalsIgnoreAsciiCase(key, "localSend")) {
      if (member.is_boolean()) config.localSend = member.get<bool>();
      continue;
    }
    if (text::equalsIgnoreAsciiCase(key, "advertise")) {
      if (member.is_string()) config.advertise = member.get<std::string>();
      continue;
    }
    if (text::equalsIgnoreAsciiCase(key, "pin")) {
      if (member.is_string()) config.pin = member.get<std::string>();
      continue;
    }
    if (text::equalsIgnoreAsciiCase(key, "minFreeMiB")) {
      if (member.is_number_integer() && member.get<std::int64_t>() >= 0 &&
          member.get<std::int64_t>() <= kMaxMinFreeMiB)
        config.minFreeMiB = member.get<std::int64_t>();
      continue;
    }
    if (text::equalsIgnoreAsciiCase(key, "background")) {
      config.background = member.is_boolean() && member.get<bool>();
      continue;
    }
    if (text::equalsIgnoreAsciiCase(key, "keepNames")) {
      // Anything but true leaves names as they always were; it never costs the saved folder.
      config.keepNames = member.is_boolean() && member.get<bool>();
      continue;
    }
    if (!text::equalsIgnoreAsciiCase(key, "uploadDir") || member.is_null()) continue;
    if (!member.is_string())
      return Error{"json: cannot unmarshal " + std::string(member.type_name()) +
                       " into appConfig.uploadDir of type string",
                   {}};
    config.uploadDir = member.get<std::string>();
  }
  return config;
}

Status saveAppConfig(const appConfig& config) {
  const std::string path = configFilePath();
  const std::string dir = platform::dirName(path);
  if (Status made = platform::makeDirs(dir); !made) return made.error();
  Json doc = Json::object();
  doc["uploadDir"] = config.uploadDir;
  if (config.keepNames) doc["keepNames"] = true;
  if (!config.localSend) doc["localSend"] = false;
  if (!config.pin.empty()) doc["pin"] = config.pin;
  if (config.minFreeMiB != kDefaultMinFreeMiB) doc["minFreeMiB"] = config.minFreeMiB;
  if (!config.advertise.empty()) doc["advertise"] = config.advertise;
  if (config.background) doc["background"] = true;
  const std::string body = jsonTextIndented(doc);
  // A file that holds the LocalSend PIN is the user's alone.
  return replaceFileDurably(path, body, !config.pin.empty());
}

Status updateAppConfig(const std::function<void(appConfig&)>& change) {
  // A folder switch and a keepNames switch may come from two bridge calls at once: neither may
  // write back a file that misses the other's change.
  static std::mutex mu;
  const std::lock_guard lock(mu);
  Result<appConfig> saved = loadAppConfig();
  appConfig config = saved ? *saved : appConfig{};
  change(config);
  return saveAppConfig(config);
}

std::string uploadDirAtStart() {
  std::string dir = platform::defaultUploadDir();
  if (Result<appConfig> saved = loadAppConfig(); saved && !text::trimSpace(saved->uploadDir).empty())
    dir = saved->uploadDir;
  return dir;
}

bool keepNamesAtStart() {
  const Result<appConfig> saved = loadAppConfig();
  return saved && saved->keepNames;
}

}  // namespace qv
