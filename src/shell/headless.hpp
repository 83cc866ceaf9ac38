#pragma once
// Headless mode: no window; the UI address goes to standard output (and to the desktop's
// browser when there is a desktop), and SIGINT/SIGTERM end the run.

#include <string>

#include "core/unique_fd.hpp"

namespace qv::shell {

// Catches SIGINT and SIGTERM from construction to destruction. The handler writes one byte into a
// pipe; handlers (unlike a blocked signal mask) are not handed down to launched programs.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once a stop signal arrived, or stop() was called.
  void wait();
  // Ends wait() as a stop signal would; from any thread.
  void stop();

 private:
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
};

// Prints `url` as one line, opens it with xdg-open when a desktop session exists, then waits for
// a stop signal.
void runHeadless(const std::string& url, StopSignals& stop);

}  // namespace qv::shell
