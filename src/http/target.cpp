#include "http/target.hpp"

#include "http/escape.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace qv::http {

namespace {
// Characters that may stand in a path or query as they are (RFC 3986 pchar plus '/' and '?').
bool allowedRaw(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '%':
      return true;
    default:
      return false;
  }
}

// Escapes what the URL grammar rejects but clients send anyway, so the parser sees a valid URL.
std::string escapeStrays(std::string_view s) {
  return percentEscape(s, allowedRaw);
}
}  // namespace

Status parseTarget(std::string_view target, Request& req) {
  if (target == "*") {
    req.rawPath.assign(1, '*');
    req.path = req.rawPath;
    req.rawQuery.clear();
    return {};
  }
  const std::size_t q = target.find('?');
  const std::string_view rawPathPart = target.substr(0, q);
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

  if (target.starts_with('/')) {
    // Only the path is parsed: the query stays as sent and is decoded by the handlers.
    const std::string escaped = escapeStrays(rawPathPart);
    auto url = boost::urls::parse_origin_form(escaped);
    if (!url) return Error{"malformed request-target", {}};
    req.rawPath = std::string(rawPathPart);
    req.path = url->encoded_path().decode();
    return {};
  }

  const std::size_t scheme = rawPathPart.find("://");
  if (scheme == std::string_view::npos) return Error{"malformed request-target", {}};
  const std::size_t pathAt = std::min(rawPathPart.find('/', scheme + 3), rawPathPart.size());
  const std::string escaped =
      std::string(rawPathPart.substr(0, pathAt)) + escapeStrays(rawPathPart.substr(pathAt));
  auto url = boost::urls::parse_absolute_uri(escaped);
  if (!url || !url->has_authority()) return Error{"malformed request-target", {}};
  req.rawPath = std::string(url->encoded_path());
  req.path = url->encoded_path().decode();
  return {};
}

}  // namespace qv::http
