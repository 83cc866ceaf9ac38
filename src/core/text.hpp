#pragma once
// UTF-8 and white-space rules shared by tags, probes, settings and JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// A-Z as a-z; every other byte as it is (tokens, schemes, media types, host names).
std::string asciiLower(std::string_view s);

// Without the blanks and tabs at either end (HTTP's optional white space).
std::string_view trimOws(std::string_view s);

// The pieces of `s` between runs of the bytes in `separators`, in order, none empty: split("a  b", " ")
// is {"a", "b"}. The pieces point into `s`.
std::vector<std::string_view> split(std::string_view s, std::string_view separators);
// The lines of `s` without their line feeds; a last line feed ends the last line, it starts none.
std::vector<std::string_view> lines(std::string_view s);
// `s` as a decimal number when it is nothing else (no sign, no blanks, no overflow).
std::optional<unsigned> parseUnsigned(std::string_view s);

// The value of a hexadecimal digit (either case); -1 for any other byte.
int hexValue(char c);
// Appends the low `digits` hexadecimal digits of `v`, most significant first.
void appendHex(std::string& out, std::uint32_t v, int digits, bool upperCase = false);

// The longest start of `s` of at most `maxBytes` that does not end inside a valid UTF-8 character
// (an invalid byte counts as a character of its own).
std::string_view cutUtf8(std::string_view s, std::size_t maxBytes);

// Characters that would end a line or reorder what a reader sees: C0, DEL, C1, U+2028, U+2029 and
// the bidirectional controls.
bool isLineOrBidiControl(char32_t cp);

// A value written into a log line is cut to this many bytes: a line stays readable whatever a
// client sent.
inline constexpr std::size_t kLogValueLimit = 512;

// `s` as it may stand inside a log line: control characters (C0, DEL, C1), the line and paragraph
// separators and the bidirectional controls escaped (\n \r \t, else \xHH or \uHHHH), bytes
// that are not UTF-8 as \xHH; cut on a character boundary to kLogValueLimit bytes, ending in "…"
// when cut. So no value can start a line of its own or disguise the rest of one.
std::string logValue(std::string_view s);

}  // namespace qv::text
