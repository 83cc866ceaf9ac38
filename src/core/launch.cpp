#include "core/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/spawn.hpp"
#include "core/unique_fd.hpp"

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

std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::fromErrno("exec", EINVAL);
  std::vector<char*> args = argumentVector(argv);
  SpawnFileActions actions;
  // The program needs no input and must not read ours.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  const SpawnAttributes attr;
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (err != 0) return Error::fromErrno("exec: \"" + argv[0] + "\"", err);
  reaper().add(pid);
  return {};
}

Result<CommandOutput> runCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                  std::size_t maxBytes) {
  if (argv.empty()) return Error::fromErrno("exec", EINVAL);
  std::array<UniqueFd, 2> readEnds;
  std::array<UniqueFd, 2> writeEnds;
  for (std::size_t i = 0; i < 2; ++i) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return Error::fromErrno("pipe", errno);
    readEnds[i] = UniqueFd(fds[0]);
    writeEnds[i] = UniqueFd(fds[1]);
  }
  std::vector<char*> args = argumentVector(argv);
  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnds[0].get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnds[1].get(), 2);
  const SpawnAttributes attr;
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (err != 0) return Error::fromErrno("exec: \"" + argv[0] + "\"", err);
  writeEnds = {};  // the child's copies are the only ones left: its exit ends both streams

  CommandOutput result;
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 8192> buf{};
  while (readEnds[0] || readEnds[1]) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    std::array<pollfd, 2> polls{};
    for (std::size_t i = 0; i < 2; ++i) polls[i] = {readEnds[i] ? readEnds[i].get() : -1, POLLIN, 0};
    const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < 2 && ready > 0; ++i) {
      if (polls[i].revents == 0) continue;
      const ssize_t n = ::read(readEnds[i].get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        readEnds[i] = UniqueFd();
        continue;
      }
      std::string& sink = *sinks[i];
      sink.append(buf.data(),
                  std::min(static_cast<std::size_t>(n), maxBytes - std::min(maxBytes, sink.size())));
    }
  }
  // Its output has ended; a program that closed it and lingers still gets only the time left.
  int status = 0;
  pid_t ended = 0;
  while (!result.timedOut && (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (ended <= 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

Status openPath(const std::string& path) {
  return spawnDetached({"xdg-open", path});
}

Status openFileDefault(const std::string& path) {
  return spawnDetached({"xdg-open", path});
}

}  // namespace qv
