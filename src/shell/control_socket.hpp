#pragma once
// The per-user control socket: the running program listens on $XDG_RUNTIME_DIR/quorvane/control so
// that another launch can show its window, pause or resume it, or ask it for a new desktop link.
// A lock file beside the socket decides which copy holds it; only that copy may replace a socket
// left by one that died. Peers of another user are refused.
//
// The protocol: the client sends one command line ("activate", "pause", "resume", "page"); the
// holder answers one line, "ok <text>" or "error <text>", and closes.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qv::shell {

enum class ControlCommand { activate, pause, resume, page };

// The command's word on the wire.
std::string_view controlWord(ControlCommand command);
// The command a request line names (without its line feed); nullopt for anything else.
std::optional<ControlCommand> parseControlLine(std::string_view line);
// The text of an answer line (without its line feed): the value after "ok ", or the error after
// "error " (or for a line that is neither).
Result<std::string> parseControlReply(std::string_view line);

// Longest request and answer lines, line feed included.
inline constexpr std::size_t kControlRequestLimit = 64;
inline constexpr std::size_t kControlReplyLimit = 4096;

// $XDG_RUNTIME_DIR/quorvane; "" when XDG_RUNTIME_DIR is unset, empty or not absolute.
std::string controlFolder();

// Whether a folder with this status may hold the socket: a real folder of `uid`, closed to others.
bool folderIsPrivate(const struct stat& st, uid_t uid);

// Runs each request's command; its value is the answer's text.
using ControlHandler = std::function<Result<std::string>(ControlCommand)>;

// The socket as its holder owns it: the lock, the listening socket and, once serve() is called,
// the thread that answers. Stopped, the socket file is removed before the lock is let go.
class ControlServer {
 public:
  // Makes `folder` (0700) when missing and refuses one that is not private, takes the lock without
  // waiting and binds the socket. When another copy holds the lock, fails with
  // errc::resource_unavailable_try_again.
  static Result<std::unique_ptr<ControlServer>> claim(const std::string& folder);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Answers requests on a thread of its own, one at a time, until destroyed. Call once.
  Status serve(ControlHandler handler);

  [[nodiscard]] const std::string& socketPath() const { return socketPath_; }

 private:
  ControlServer() = default;
  void run(const ControlHandler& handler);
  void answer(int fd, const ControlHandler& handler) const;

  std::string socketPath_;
  UniqueFd lock_;
  UniqueFd listen_;
  UniqueFd wake_;  // an eventfd: written to stop the thread
  std::thread thread_;
};

// Sends `command` to the holder of the socket in `folder` and returns its answer's text. No holder
// fails with errc::no_such_process; `patience` is how long a socket that refuses connections is
// tried again (a holder that has the lock and is about to listen). Answers take at most `deadline`.
Result<std::string> sendControl(const std::string& folder, ControlCommand command,
                                std::chrono::milliseconds patience = std::chrono::milliseconds(0),
                                std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

}  // namespace qv::shell
