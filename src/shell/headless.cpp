/*
 * Turns stop signals into bytes on a pipe that wait() sleeps on, and prints the console's lines in
 * order. stop() writes to the same pipe as the signal handler. File lines that arrive before
 * started() are held and follow the start lines.
 */
#include "shell/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "shell/headless_text.hpp"

namespace qv::shell {

namespace {

// The descriptor is a plain static because a signal handler can reach nothing else.
int stopPipeWrite = -1;

extern "C" void onStopSignal(int) {
  // The interrupted code may be about to read errno, which write() can change.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopPipeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  // Non-blocking, so a full pipe cannot hang the handler; the bytes already in it are enough to
  // end wait().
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
  // The handlers go first, while the pipe is still open; its ends close after this body.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  stopPipeWrite = -1;
}

void StopSignals::wait() {
  // Without a pipe the constructor installed no handlers, so this just sleeps until a signal.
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

void HeadlessConsole::write(const std::string& text) {
  // A closed or full output is no reason to stop receiving files: nothing more to do about it.
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void HeadlessConsole::started(const ServiceSummary& service, const std::string& sessionUrl) {
  std::lock_guard lock(mu_);
  write(startText(service, sessionUrl, terminal_));
  for (const std::string& line : held_) write(line);
  held_.clear();
  started_ = true;
}

void HeadlessConsole::fileReceived(const ReceivedFile& file) {
  std::string line = fileLine(file);
  std::lock_guard lock(mu_);
  if (started_) {
    write(line);
  } else {
    held_.push_back(std::move(line));
  }
}

}  // namespace qv::shell
