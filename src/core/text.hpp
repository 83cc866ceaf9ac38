#pragma once
// UTF-8 and white-space rules shared by tags, probes, settings and JSON text.

#include <string>
#include <string_view>

namespace qv::text {

// One decoded character. An invalid byte decodes as {U+FFFD, width 1, valid=false}.
struct Rune {
  char32_t cp;
  int width;
  bool valid;
};

Rune decodeRune(std::string_view s, std::size_t pos);
void appendUtf8(std::string& out, char32_t cp);

// Unicode white space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t cp);
std::string_view trimSpace(std::string_view s);

// Each character by its Unicode simple lower-case mapping; invalid bytes stay as they are.
std::string toLower(std::string_view s);

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace qv::text
