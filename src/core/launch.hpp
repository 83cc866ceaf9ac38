#pragma once
// Hands a path to the desktop: the file manager for a folder, the default application for a file.
// The opener is started with an argument vector (never a shell), not waited for, and reaped.

#include <string>

#include "core/result.hpp"

namespace qv {

// Shows the folder in the desktop's file manager.
Status openPath(const std::string& path);
// Opens the file with the application registered for its type.
Status openFileDefault(const std::string& path);

}  // namespace qv
