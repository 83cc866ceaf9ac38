#include "shell/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "shell/window.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX

namespace qv::shell {

namespace {

// The descriptor is a plain static because a signal handler can reach nothing else.
int stopPipeWrite = -1;

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopPipeWrite, &byte, 1);
  errno = saved;
}

// Starts `args` without a shell and without waiting; a thread of its own reaps the child. The
// child gets default handling of SIGPIPE back (this process ignores it).
void spawnDetached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t reset;
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return;  // no browser opener: the address is on standard output anyway
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

StopSignals::StopSignals() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  stopPipeWrite = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = &onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

StopSignals::~StopSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  stopPipeWrite = -1;
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void StopSignals::wait() {
  if (fds_[0] < 0) {
    ::pause();
    return;
  }
  pollfd p{fds_[0], POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char byte = 0;
    if (::read(fds_[0], &byte, 1) == 1) return;
  }
}

void runHeadless(const std::string& url, StopSignals& stop) {
  std::fputs((url + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (haveDisplay()) spawnDetached({"xdg-open", url});
  stop.wait();
}

}  // namespace qv::shell
