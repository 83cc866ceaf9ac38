#pragma once
// Hands things to the desktop: a program started beside this one, the file manager for a folder,
// the default application for a file. Programs start from an argument vector (never a shell) and
// are not waited for; a reaper collects them once they end.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qv {

// Starts `argv[0]` (looked up on PATH) with `argv` and returns once it has started. The child reads
// /dev/null and starts with default signal handling and no blocked signals, whatever this process
// ignores (SIGPIPE) or blocks. Fails with `exec: "<program>": <reason>`.
Status spawnDetached(const std::vector<std::string>& argv);

// What a program run to its end wrote, and how it ended.
struct CommandOutput {
  int exitStatus = -1;    // its exit status; -1 when a signal or the time limit ended it
  bool timedOut = false;  // killed when the time limit passed
  std::string out;        // standard output, cut at the byte limit
  std::string err;        // standard error, cut at the byte limit
};

// Runs `argv[0]` (looked up on PATH) with `argv` and no input, collects what it writes until it
// ends, and kills it once `limit` has passed. Output past `maxBytes` per stream is read and
// dropped, so a chatty program neither blocks nor grows this process. A program that is not there
// fails with `exec: "<program>": <reason>` and the code ENOENT.
Result<CommandOutput> runCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                  std::size_t maxBytes = std::size_t{4} << 20);

// Shows the folder in the desktop's file manager.
Status openPath(const std::string& path);
// Opens the file with the application registered for its type.
Status openFileDefault(const std::string& path);

}  // namespace qv
