#pragma once
// Hands things to the desktop: a program started beside this one, the file manager for a folder,
// the default application for a file. Programs start from an argument vector (never a shell) and
// are not waited for; a reaper collects them once they end.

#include <string>
#include <vector>

#include "core/result.hpp"

namespace qv {

// Starts `argv[0]` (looked up on PATH) with `argv` and returns once it has started. The child reads
// /dev/null and starts with default signal handling and no blocked signals, whatever this process
// ignores (SIGPIPE) or blocks. Fails with `exec: "<program>": <reason>`.
Status spawnDetached(const std::vector<std::string>& argv);

// Shows the folder in the desktop's file manager.
Status openPath(const std::string& path);
// Opens the file with the application registered for its type.
Status openFileDefault(const std::string& path);

}  // namespace qv
