#pragma once
// Headless mode: no window; what a person needs goes to standard output (the phone addresses, the
// upload folder, the UI address, then a line per received file), and SIGINT/SIGTERM end the run.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_context.hpp"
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

// Headless mode's output. On a terminal the phone addresses come with QR codes; anywhere else
// (a pipe, a file, the journal) it is plain lines only.
class HeadlessConsole {
 public:
  HeadlessConsole(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  // The start lines, once the service runs; then the lines of files that arrived meanwhile.
  void started(const ServiceSummary& service, const std::string& sessionUrl);
  // One line for the file (from any thread).
  void fileReceived(const ReceivedFile& file);

 private:
  void write(const std::string& text);  // with mu_ held

  std::mutex mu_;
  std::FILE* out_;
  bool terminal_;
  bool started_ = false;           // guarded by mu_
  std::vector<std::string> held_;  // guarded by mu_: file lines before the start lines
};

}  // namespace qv::shell
