#pragma once
// This desktop's places and facts (Linux): everything platform-specific sits behind these.

#include <cstddef>
#include <string>

#include "core/result.hpp"

namespace qv::platform {

// $HOME, or "." when unset or empty.
std::string homeDir();
// $XDG_CONFIG_HOME, or $HOME/.config when unset or empty.
std::string userConfigDir();
// $XDG_CACHE_HOME, or $HOME/.cache when unset or empty.
std::string userCacheDir();
// $HOME/Quorvane ("Quorvane" when the home folder is unknown).
std::string defaultUploadDir();
// The host name as the system reports it.
Result<std::string> hostName();

// Raises the soft limit on open descriptors to the hard limit.
void raiseFileLimit();
// The soft limit on open descriptors.
std::size_t fileLimit();

// Folders with every missing parent, 0755; an existing folder is no error.
Status makeDirs(const std::string& path);

// Path helpers with the lexical rules of the program (slash paths, no disk access).
std::string joinClean(const std::string& a, const std::string& b);
std::string cleanPath(const std::string& p);             // "" -> "."
std::string dirName(const std::string& p);               // cleaned folder part
Result<std::string> absolutePath(const std::string& p);  // cleaned, made absolute on the working folder

}  // namespace qv::platform
