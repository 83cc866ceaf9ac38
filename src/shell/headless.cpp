#include "shell/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/launch.hpp"
#include "shell/window.hpp"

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

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readEnd_.reset(fds[0]);
  writeEnd_.reset(fds[1]);
  stopPipeWrite = writeEnd_.get();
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
}

void StopSignals::wait() {
  if (!readEnd_) {
    ::pause();
    return;
  }
  pollfd p{readEnd_.get(), POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char byte = 0;
    if (::read(readEnd_.get(), &byte, 1) == 1) return;
  }
}

void StopSignals::stop() {
  if (!writeEnd_) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(writeEnd_.get(), &byte, 1);
}

void runHeadless(const std::string& url, StopSignals& stop) {
  std::fputs((url + "\n").c_str(), stdout);
  std::fflush(stdout);
  // No opener is no failure: the address is on standard output anyway.
  if (haveDisplay()) (void)openPath(url);
  stop.wait();
}

}  // namespace qv::shell
