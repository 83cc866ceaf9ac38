#pragma once
// Opening a received file in the desktop's default application for its type.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

// Hands the received file `url` names ("/files/tag/name") to the default application, once it is
// known to be a regular file inside `uploadDir` reached through no link. Fails with the reasons of
// receivedPathOf() (files/received_path.hpp), "path escapes upload dir" for a link on the way, or
// the system's reason.
Status openReceivedFile(std::string_view url, const std::string& uploadDir);

}  // namespace qv
