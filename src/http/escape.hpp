#pragma once
// Escaping of paths for Location headers and listing links, and of text for HTML.

#include <string>
#include <string_view>

namespace qv::http {

// Every byte for which `keep` is false becomes %XX (upper-case hex).
std::string percentEscape(std::string_view s, bool (*keep)(unsigned char));

// Percent-escapes a slash path for use as a URL path: letters, digits, "-_.~", "/" and
// "$&+,:;=@" stay, everything else (space, '?', '#', '%', non-ASCII bytes ...) becomes %XX.
std::string escapePath(std::string_view path);

// A relative reference to `path` (escaped) that never reads as a scheme: "a:b" becomes "./a:b".
std::string relativeRef(std::string_view path);

// & < > " ' as character references, in one pass (safe in text and in quoted attributes).
std::string htmlEscape(std::string_view text);

}  // namespace qv::http
