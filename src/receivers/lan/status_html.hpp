#pragma once
// The status page document, built from a snapshot of the program's state.

#include <string>
#include <string_view>
#include <vector>

#include "core/i18n.hpp"
#include "files/file_record.hpp"
#include "receivers/client_info.hpp"

namespace qv {

// What the page shows; an empty field shows as empty.
struct StatusPageData {
  std::string uploadDir;
  std::string url;                // the server URL
  std::vector<FileRecord> files;  // newest first
  std::vector<ClientInfo> clients;
  bool paused = false;  // receiving paused: the ready line says so instead
};

// The whole HTML document in `lang`: the template frontend/status/status.html filled in. The two
// product pictures are inlined as data URLs.
std::string renderStatusHTML(const StatusPageData& status, const Language& lang = sourceLanguage());

}  // namespace qv
