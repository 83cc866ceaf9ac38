#pragma once
// Starting at login: the XDG autostart entry $XDG_CONFIG_HOME/autostart/<app id>.desktop, which
// runs the program with --background. The state is the file itself: on while our entry is there.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qv {

// One argument of a desktop entry's Exec key, quoted by the entry's rules when it needs to be (a
// blank or a character the rules reserve), with '%' doubled; then escaped as the file's strings are
// (a backslash doubled). Control characters cannot be written: an error.
Result<std::string> desktopExecArgument(std::string_view arg);
// The Exec value that starts `program` with --background: "quorvane --background" when `program`
// is the quorvane found on PATH (`onPath`, "" when none), otherwise its absolute path, quoted.
Result<std::string> autostartExec(std::string_view program, std::string_view onPath);
// The whole entry for that Exec value.
std::string autostartEntry(std::string_view exec);

class Autostart {
 public:
  // The entry in `configDir`/autostart; `program` is the running program's absolute path,
  // `onPath` the quorvane PATH finds ("" when none), both with links resolved.
  Autostart(const std::string& configDir, std::string program, std::string onPath);
  // For this user and this program: $XDG_CONFIG_HOME, /proc/self/exe and PATH.
  static Autostart forThisProgram();

  [[nodiscard]] const std::string& path() const { return path_; }
  // Whether our entry is there (a file of another program under the same name is not ours).
  [[nodiscard]] bool enabled() const;
  // Writes the entry (beside it first, then renamed over it once on disk) or removes ours.
  Status setEnabled(bool on);

 private:
  std::string folder_;
  std::string path_;
  std::string program_;
  std::string onPath_;
  std::mutex mu_;  // one switch at a time: two writers would share the temporary file
};

}  // namespace qv
