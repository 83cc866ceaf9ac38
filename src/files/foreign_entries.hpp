#pragma once
// Whether a folder about to become the upload folder holds things this program did not put
// there: every tag folder below it is served to the LAN, so a person choosing a folder of their
// own is asked first.

#include <optional>
#include <string>

#include "core/result.hpp"

namespace qv {

// The name of the first entry of `dir` the program did not make, nullopt when there is none. Its
// own are the log, the staging folder, its temporary files and tag folders holding only received
// files (regular files with the sender's name kept, or a name of the clock's), empty ones
// included. A folder that does not exist (or a file in its place) holds nothing; one that
// cannot be read fails.
Result<std::optional<std::string>> firstForeignEntry(const std::string& dir);

}  // namespace qv
