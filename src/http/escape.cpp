/*
 * Makes strings fit for URLs and for HTML, one byte at a time and without looking at the encoding.
 * Path escaping runs through percentEscape with a predicate naming the bytes that stay;
 * relativeRef builds on it. No state is shared, and text meant for a link attribute is first made
 * a URL and then HTML-escaped by the caller.
 */
#include "http/escape.hpp"

#include "core/text.hpp"

namespace qv::http {

namespace {
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '/':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string percentEscape(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      text::appendHex(out, c, 2, /*upperCase=*/true);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  return percentEscape(path, keepInPath);
}

std::string relativeRef(std::string_view path) {
  std::string out = escapePath(path);
  // Only a colon before the first slash could read as a scheme: "a:b/c" becomes "./a:b/c", "a/b:c"
  // stays.
  const std::string_view first = std::string_view(out).substr(0, out.find('/'));
  if (first.find(':') != std::string_view::npos) out.insert(0, "./");
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qv::http
