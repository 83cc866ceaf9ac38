#pragma once
// The request-target: origin form ("/path?query"), absolute form ("http://host/path?query") or "*".

#include <string_view>

#include "http/http.hpp"

namespace qv::http {

// Sets req.path (percent-decoded), req.rawPath and req.rawQuery (both as sent). Bytes that clients
// send unescaped although URLs should not hold them (non-ASCII, '"', '{' ...) are accepted as
// themselves; a malformed percent escape or another kind of target fails.
Status parseTarget(std::string_view target, Request& req);

}  // namespace qv::http
