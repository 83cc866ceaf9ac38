/*
 * Loads and saves config.json. loadSettings does the parsing, loadAppConfig narrows it to the
 * upload folder, and uploadDirAtStart turns any failure into the default folder. saveAppConfig
 * writes the file from the struct alone, so a caller changing one setting must load the others
 * first, and members unknown to the struct are dropped. No lock guards the file here.
 */
#include "core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "core/json.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace qv {

std::string configFilePath() {
  return platform::joinClean(platform::joinClean(platform::userConfigDir(), "Quorvane"), "config.json");
}

Result<appConfig> loadSettings() {
  const std::string path = configFilePath();
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, so zero is replaced by ENOENT to keep the
  // error from reading as success.
  if (!in) return Error::fromErrno("open " + path, errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value, which the next test turns into
  // an Error.
  const Json doc = Json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{"invalid character in " + path, {}};
  if (!doc.is_object()) return Error{"json: cannot unmarshal into appConfig", {}};
  // Every member whose name equals "uploadDir" but for letter case is read in turn: the last one
  // wins, null leaves the value as it is, and any other non-text value is a failure.
  appConfig config;
  for (const auto& [key, member] : doc.items()) {
    if (text::equalsIgnoreAsciiCase(key, "localSend") && member.is_boolean())
      config.localSend = member.get<bool>();
    if (text::equalsIgnoreAsciiCase(key, "pin") && member.is_string()) config.pin = member.get<std::string>();
    if (!text::equalsIgnoreAsciiCase(key, "uploadDir") || member.is_null()) continue;
    if (!member.is_string())
      return Error{"json: cannot unmarshal " + std::string(member.type_name()) +
                       " into appConfig.uploadDir of type string",
                   {}};
    config.uploadDir = member.get<std::string>();
  }
  return config;
}

Result<std::string> loadAppConfig() {
  Result<appConfig> config = loadSettings();
  if (!config) return config.error();
  return config->uploadDir;
}

Status saveAppConfig(const appConfig& config) {
  const std::string path = configFilePath();
  // O_CREAT makes only the file, so its folder has to exist before the open.
  if (Status made = platform::makeDirs(platform::dirName(path)); !made) return made.error();
  std::map<std::string, Json> members{{"uploadDir", config.uploadDir}};
  if (!config.localSend) members.emplace("localSend", false);
  if (!config.pin.empty()) members.emplace("pin", config.pin);
  const std::string body = jsonTextIndented(jsonMap(members));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  std::size_t done = 0;
  while (done < body.size()) {
    // write may take fewer bytes than asked: if 60 of 100 are taken, the next round sends the 40
    // from offset 60. An interrupted call wrote nothing and is repeated.
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The close that follows may change errno, so the cause of the failed write is kept first.
      const int err = errno;
      ::close(fd);
      return Error::fromErrno("write " + path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so saving succeeds only if this
  // does.
  if (::close(fd) != 0) return Error::fromErrno("close " + path, errno);
  return {};
}

std::string uploadDirAtStart() {
  std::string dir = platform::defaultUploadDir();
  // Trimming serves only to reject a blank folder name; the saved text itself is used with its
  // blanks kept.
  if (Result<std::string> saved = loadAppConfig(); saved && !text::trimSpace(*saved).empty()) dir = *saved;
  return dir;
}

}  // namespace qv
