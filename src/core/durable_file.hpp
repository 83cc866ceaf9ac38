#pragma once
// Small files the program writes for itself (settings, the autostart entry), replaced whole.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

// Replaces the file `path` with `body` so that a power cut leaves the old file or the new one, never
// an empty or half-written one: written beside it, synced, renamed over it, the folder synced.
// A `privateToUser` file is 0600 before a byte is written; otherwise 0644 (less the umask).
Status replaceFileDurably(const std::string& path, std::string_view body, bool privateToUser = false);

}  // namespace qv
