/*
 * Escapes text for URLs and for HTML. Paths go through percentEscape with keepInPath as the
 * filter, and relativeRef adjusts that result; HTML goes through replaceChars with a fixed table.
 */
#include "service/http/escape.hpp"

#include <algorithm>

namespace qv::http {

namespace {
// '%' is not kept, so a path must come in unescaped: "%20" would become "%2520".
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
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so a byte above 0x7F still gives table indexes of 0 to 15: 0xE9 becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  return percentEscape(path, keepInPath);
}

std::string relativeRef(std::string_view path) {
  std::string out = escapePath(path);
  const std::string_view first = std::string_view(out).substr(0, out.find('/'));
  // A colon in the first segment would read as a scheme: "a:b/c" becomes "./a:b/c", while "a/b:c"
  // stays.
  if (first.find(':') != std::string_view::npos) out.insert(0, "./");
  return out;
}

std::string replaceChars(std::string_view text, std::span<const CharReference> references) {
  std::string out;
  out.reserve(text.size());
  // Only the input is scanned, so an inserted ampersand is not escaped again.
  for (const char c : text) {
    const auto ref =
        std::find_if(references.begin(), references.end(), [c](const CharReference& r) { return r.c == c; });
    if (ref == references.end()) {
      out += c;
    } else {
      out += ref->text;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  static constexpr CharReference kReferences[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}};
  return replaceChars(text, kReferences);
}

}  // namespace qv::http
