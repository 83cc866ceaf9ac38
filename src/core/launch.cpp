#include "core/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stop_token>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX

namespace qv {

namespace {

// Collects the programs started here once they end, on one thread of its own that lives as long
// as the process. A program still running when the process ends is left to the system.
class ChildReaper {
 public:
  void add(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      pids_.push_back(pid);
    }
    wake_.notify_one();
  }

 private:
  // Openers end on their own, usually within a second: looking every so often costs nothing and
  // needs no SIGCHLD handler, which would take every other child's status away from its waiter.
  static constexpr auto kPoll = std::chrono::milliseconds(200);

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        pid_t r = 0;
        while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return r != 0;  // ended, or not ours to wait for
      });
      if (pids_.empty()) {
        wake_.wait(lock, stop, [&] { return !pids_.empty(); });
      } else {
        wake_.wait_for(lock, stop, kPoll, [] { return false; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<pid_t> pids_;  // guarded by mu_
  std::jthread thread_{[this](std::stop_token stop) { run(stop); }};
};

ChildReaper& reaper() {
  static ChildReaper instance;
  return instance;
}

}  // namespace

Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::fromErrno("exec", EINVAL);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program needs no input and must not read ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error::fromErrno("exec: \"" + argv[0] + "\"", err);
  reaper().add(pid);
  return {};
}

Status openPath(const std::string& path) {
  return spawnDetached({"xdg-open", path});
}

Status openFileDefault(const std::string& path) {
  return spawnDetached({"xdg-open", path});
}

}  // namespace qv
