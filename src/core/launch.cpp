#include "core/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "app/app.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX

namespace qv {

namespace {

// Starts `program` with `args`, returns once it has started; a thread reaps it later.
Status spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener needs no input and must not write into our log through an inherited descriptor.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The opener starts with default signal handling and no blocked signals, whatever this process
  // ignores (SIGPIPE) or blocks.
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
  const int err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error::fromErrno("exec: \"" + program + "\"", err);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

Status openPath(const std::string& path) {
  return spawnDetached("xdg-open", {path});
}

Status openFileDefault(const std::string& path) {
  return spawnDetached("xdg-open", {path});
}

Status App::OpenUploadDir() {
  return openPath(uploadDir.load());
}

Status App::OpenLog() {
  const std::string path = logPath.load();
  if (path.empty()) return Error{"日志尚未初始化", {}};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno);
  return openFileDefault(path);
}

}  // namespace qv
