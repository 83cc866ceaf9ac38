/*
 * Reads and writes UTF-8 one character at a time and builds trimming, lower-casing, cutting and
 * log escaping on that. The loops advance by the width the decoder reports, which is at least 1
 * even for a bad byte, so they always end and resume at the very next byte. Splitting, line and
 * number parsing and the ASCII helpers work on plain bytes instead. Functions that return views
 * point into the caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cwctype>

namespace qv::text {

// The caller must pass a `pos` below s.size(), since the first byte is read unchecked. The lead
// byte sets how many continuation bytes follow and the smallest value that length may encode.
Rune decodeRune(std::string_view s, std::size_t pos) {
  constexpr Rune bad{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  int need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // A sequence cut off by the end of the text is bad: with one byte left and need = 1, pos + 1
  // equals the size.
  if (pos + static_cast<std::size_t>(need) >= s.size()) return bad;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-formed bits can still spell a forbidden value: E0 80 80 gives 0, below 0x800 (overlong),
  // ED A0 80 gives the surrogate U+D800, and F4 90 80 80 gives 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, need + 1, true};
}

// Writes whatever value it is given without checking for surrogates or range. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decodeRune(s, start);
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.width;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    const Rune r = decodeRune(s, p);
    // The width must reach `end` exactly. For a space followed by a stray 0x80, the step back
    // lands on the space, whose width 1 stops short of `end`, so the stray byte is kept.
    if (!r.valid || p + r.width != end || !isSpace(r.cp)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

namespace {
// Created on first use and kept for the whole run, so lower-casing does not depend on the process
// locale. It is null when the system has no C.UTF-8, and characters beyond ASCII then keep their
// case.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      out += s[i];
    } else if (r.cp < 0x80) {
      out += static_cast<char>(r.cp >= 'A' && r.cp <= 'Z' ? r.cp + 32 : r.cp);
    } else {
      const auto lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.cp), loc)) : r.cp;
      // The mapped character may need a different number of bytes, so the result can be longer or
      // shorter than `s`.
      appendUtf8(out, lower);
    }
    i += r.width;
  }
  return out;
}

// Bytes outside A-Z must match exactly, so accented letters that differ in case compare as
// different.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, std::uint32_t v, int digits, bool upperCase) {
  const char* const table = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  // The first shift selects the top digit: two digits of 0x0A use shifts 4 and 0 and give "0a".
  // More than 8 digits would shift past the 32 bits of `v`.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += table[(v >> shift) & 15];
}

std::string_view cutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + static_cast<std::size_t>(decodeRune(s, end).width);
    // A character that would cross the limit is left out whole: "a€" cut to 3 bytes gives "a",
    // because the sign would end at byte 4.
    if (next > maxBytes) break;
    end = next;
  }
  return s.substr(0, end);
}

bool isLineOrBidiControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

namespace {

void appendLogEscape(std::string& out, char32_t cp, bool rawByte) {
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (rawByte || cp < 0x80) {
    out += "\\x";
    appendHex(out, cp, 2);
    return;
  }
  out += "\\u";
  appendHex(out, cp, 4);
}

}  // namespace

std::string logValue(std::string_view s) {
  static constexpr std::string_view kCutMark = "…";
  // The mark takes 3 bytes in UTF-8, so 509 of the 512 remain for text before it.
  constexpr std::size_t kRoom = kLogValueLimit - kCutMark.size();
  std::string out;
  out.reserve(std::min(s.size(), kLogValueLimit));
  std::size_t fits = 0;  // the output up to here ends on a character and leaves room for the mark
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      appendLogEscape(out, static_cast<unsigned char>(s[i]), true);
    } else if (isLineOrBidiControl(r.cp)) {
      appendLogEscape(out, r.cp, false);
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(r.width)));
    }
    i += static_cast<std::size_t>(r.width);
    // Checked after each character, so a huge value is read only until the limit is passed. With
    // 513 plain letters, the output is taken back to 509 bytes and the mark makes it 512.
    if (out.size() > kLogValueLimit) {
      out.resize(fits);
      out += kCutMark;
      return out;
    }
    if (out.size() <= kRoom) fits = out.size();
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  // Skipping separators before each piece is what keeps empty pieces out: ",a,,b," split at ","
  // gives "a" and "b".
  std::size_t at = s.find_first_not_of(separators);
  while (at != std::string_view::npos) {
    const std::size_t end = s.find_first_of(separators, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : s.find_first_not_of(separators, end);
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    // Without a line feed, `nl` is npos and the rest is taken whole. "a\n\nb\n" gives "a", "" and
    // "b"; a carriage return stays in its line.
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

std::optional<unsigned> parseUnsigned(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so `end` must be the end of the text: "12x"
  // is refused. 4294967296 overflows a 32-bit unsigned and is refused through `ec`.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qv::text
