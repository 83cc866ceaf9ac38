#pragma once
// The status page document, built from a snapshot of the program's state.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/file_record.hpp"
#include "service/client_info.hpp"

namespace qv {

// The values the page shows, by key: "uploadDir" and "url" (texts), "files" (newest first) and
// "clients". A missing entry, or one of another kind, shows as empty.
using StatusValue = std::variant<std::string, std::vector<FileRecord>, std::vector<ClientInfo>>;
using StatusRecord = std::map<std::string, StatusValue, std::less<>>;

// The whole HTML document. The two product pictures are inlined as data URLs.
std::string renderStatusHTML(const StatusRecord& status);

// & < > " replaced by &amp; &lt; &gt; &quot; in one pass; everything else (the single quote too)
// passes unchanged.
std::string htmlEscape(std::string_view s);

// Standard base64 with "=" padding.
std::string base64Encode(std::string_view bytes);

}  // namespace qv
