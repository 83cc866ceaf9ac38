#include "app/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/app_info.hpp"
#include "core/durable_file.hpp"
#include "core/i18n.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qv {

namespace {

// The line that tells our entry from another program's file of the same name.
constexpr std::string_view kMarker = "X-Quorvane-Autostart=true";
constexpr std::string_view kProgramName = "quorvane";

// Characters that make the entry's rules want an argument quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ec ? std::string() : real.string();
}

// The first executable `quorvane` in PATH, links resolved; "" when none.
std::string quorvaneOnPath() {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  if (path == nullptr) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Only absolute folders: the autostart session does not run in this working folder.
    if (!dir.starts_with('/')) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(kProgramName);
    if (::access(candidate.c_str(), X_OK) == 0) return resolved(candidate);
  }
  return {};
}

std::string thisProgram() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n <= 0 ? std::string() : std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

Result<std::string> desktopExecArgument(std::string_view arg) {
  if (arg.empty()) return std::string("\"\"");
  bool quote = false;
  for (std::size_t i = 0; i < arg.size();) {
    const text::Rune r = text::decodeRune(arg, i);
    if (!r.valid || r.cp < 0x20 || r.cp == 0x7f) {
      return Error{"cannot write '" + std::string(arg) + "' into a desktop entry", {}};
    }
    if (kReserved.find(arg[i]) != std::string_view::npos) quote = true;
    i += static_cast<std::size_t>(r.width);
  }
  std::string quoted;
  if (quote) quoted += '"';
  for (const char c : arg) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    // Inside quotes these four take a backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The file's string escapes are undone before the quoting is read: every backslash doubled.
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Result<std::string> autostartExec(std::string_view program, std::string_view onPath) {
  if (!onPath.empty() && program == onPath) return std::string(kProgramName) + " --background";
  if (!program.starts_with('/')) return Error{"the program's own path is unknown", {}};
  Result<std::string> quoted = desktopExecArgument(program);
  if (!quoted) return quoted.error();
  return *quoted + " --background";
}

std::string autostartEntry(std::string_view exec) {
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Quorvane\n";
  // The desktop picks the comment by its own locale when it lists what starts at login.
  constexpr std::string_view comment = trMark("登录后在后台接收手机和浏览器发来的文件");
  entry += "Comment=" + std::string(comment) + "\n";
  if (const std::string_view english = languageForAcceptLanguage("en").tr(comment); english != comment)
    entry += "Comment[en]=" + std::string(english) + "\n";
  entry += "Exec=" + std::string(exec) + "\n";
  entry += "Icon=" + std::string(app_info::kAppId) + "\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  entry += std::string(kMarker) + "\n";
  return entry;
}

Autostart::Autostart(const std::string& configDir, std::string program, std::string onPath)
    : folder_(platform::joinClean(configDir, "autostart")),
      path_(platform::joinClean(folder_, std::string(app_info::kAppId) + ".desktop")),
      program_(std::move(program)),
      onPath_(std::move(onPath)) {}

Autostart Autostart::forThisProgram() {
  return Autostart(platform::userConfigDir(), thisProgram(), quorvaneOnPath());
}

bool Autostart::enabled() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) return false;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line == kMarker) return true;
  }
  return false;
}

Status Autostart::setEnabled(bool on) {
  const std::scoped_lock lock(mu_);
  if (!on) {
    // Another program's file under this name is not ours to remove.
    if (!enabled()) return {};
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("unlink " + path_, errno);
    const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0) return Error::fromErrno("fsync " + folder_, errno);
    return {};
  }
  Result<std::string> exec = autostartExec(program_, onPath_);
  if (!exec) return exec.error();
  if (Status made = platform::makeDirs(folder_); !made) return made.error();
  return replaceFileDurably(path_, autostartEntry(*exec));
}

}  // namespace qv
