#include "thumbs/decoder_helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/spawn.hpp"
#include "thumbs/decode_wire.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX

namespace qv {

namespace {

constexpr int kHelperSocket = 3;  // where the helper finds its end (decode_main.cpp)
// The helper's exit codes for "could not start" (decode_main.cpp): its limits, its decoders, its
// sandbox. Anything else after a job is that job's failure.
constexpr int kFirstSetupExit = 3;
constexpr int kLastSetupExit = 5;

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

bool failedToStart(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) >= kFirstSetupExit && WEXITSTATUS(status) <= kLastSetupExit;
}

}  // namespace

DecoderHelpers::Helper::Helper(Helper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), socket_(std::move(other.socket_)) {}

DecoderHelpers::Helper& DecoderHelpers::Helper::operator=(Helper&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    socket_ = std::move(other.socket_);
  }
  return *this;
}

bool DecoderHelpers::Helper::stillIdle() const {
  pollfd p{socket_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

int DecoderHelpers::Helper::end() {
  socket_.reset();
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

Result<DecoderHelpers::Helper> DecoderHelpers::spawn(bool video) const {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return decodersUnavailable("decoder socket: " + std::generic_category().message(errno));
  UniqueFd ours(ends[0]);
  const UniqueFd theirs(ends[1]);

  std::string program = path_;
  std::string family = video ? "video" : "picture";
  char* argv[] = {program.data(), family.data(), nullptr};
  SpawnFileActions actions;
  // Its socket and nothing of ours: every other descriptor of the program is close-on-exec.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), kHelperSocket);
  // A session of its own: the terminal's Ctrl-C goes to the program, which ends its helpers itself.
  // SIGXCPU at its default ends a helper past its CPU limit.
  const SpawnAttributes attr({SIGXCPU}, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv, environ);
  if (err != 0) return decodersUnavailable(path_ + ": " + std::generic_category().message(err));
  return Helper(pid, std::move(ours));
}

Result<DecoderHelpers::Helper> DecoderHelpers::take(bool video) {
  {
    const std::scoped_lock lock(mutex_);
    if (!broken_.empty()) return decodersUnavailable(broken_);
    std::vector<Helper>& idle = video ? idleVideos_ : idlePictures_;
    while (!idle.empty()) {
      Helper helper = std::move(idle.back());
      idle.pop_back();
      if (helper.stillIdle()) return helper;
    }
  }
  // None ready: one for this job, and a spare that starts its decoders meanwhile, so a page's
  // second tile finds a helper (nearly) ready instead of waiting for one to start.
  if (limits_.warmPerKind > 1) {
    if (Result<Helper> spare = spawn(video)) giveBack(video, std::move(spare).value());
  }
  return spawn(video);
}

void DecoderHelpers::giveBack(bool video, Helper helper) {
  const std::scoped_lock lock(mutex_);
  std::vector<Helper>& idle = video ? idleVideos_ : idlePictures_;
  if (idle.size() < limits_.warmPerKind) idle.push_back(std::move(helper));
}

Result<Thumbnail> DecoderHelpers::make(int fd, int width, MediaKind kind) {
  const bool video = isVideoKind(kind);
  Result<Helper> helper = take(video);
  if (!helper) return helper.error();
  const auto deadline = std::chrono::steady_clock::now() + limits_.wallClock;
  Result<decode_wire::Answer> answer = Error{"", {}};
  if (Status sent = decode_wire::sendJob(helper->socket(), fd, width, kind); !sent) {
    answer = sent.error();
  } else {
    answer = decode_wire::receiveAnswer(helper->socket(), deadline);
  }
  if (!answer) {
    const int status = helper->end();
    if (status != -1 && failedToStart(status)) {
      const std::scoped_lock lock(mutex_);
      broken_ = path_ + " could not start its decoders (" + describe(status) + ")";
      return decodersUnavailable(broken_);
    }
    return Error{"decoder: " + answer.error().message + (status == -1 ? "" : ", " + describe(status)), {}};
  }
  if (!answer->retiring) giveBack(video, std::move(*helper));
  return std::move(answer->thumbnail);
}

}  // namespace qv
