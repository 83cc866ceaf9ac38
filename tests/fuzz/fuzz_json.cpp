// Input: bytes that build a small tree of arrays, objects and texts. jsonText must always give
// valid UTF-8 JSON that reads back to the same tree, each byte of an invalid UTF-8 sequence
// turned into U+FFFD, and never a raw '<', '>', '&', U+2028, U+2029 or control character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "byte_source.hpp"
#include "core/json.hpp"

namespace {

// An independent reading of the writer's rule: a complete, valid sequence is kept, any other
// byte becomes U+FFFD on its own.
std::string expectedText(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80)
      n = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    }
    for (std::size_t k = 1; n != 0 && k < n; ++k) {
      const bool past = i + k >= s.size();
      const unsigned x = past ? 0 : b(i + k);
      if (past || (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF))) n = 0;
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Builds the value to write and, beside it, the value the text must read back as.
void build(qv::fuzz::ByteSource& in, int depth, qv::Json& value, qv::Json& expected) {
  const int kind = depth >= 4 ? 0 : in.intInRange(0, 3);
  if (kind == 0 || kind == 3) {
    const std::string s = in.text(64);
    value = s;
    expected = expectedText(s);
    return;
  }
  const int n = in.intInRange(0, 4);
  value = kind == 1 ? qv::Json::array() : qv::Json::object();
  expected = value;
  // Expected members under their raw keys first, replaced the way `value` replaces them.
  qv::Json byRawKey = qv::Json::object();
  for (int i = 0; i < n && in.remaining() > 0; ++i) {
    qv::Json v, e;
    if (kind == 1) {
      build(in, depth + 1, v, e);
      value.push_back(v);
      expected.push_back(e);
    } else {
      const std::string key = in.text(16);
      build(in, depth + 1, v, e);
      value[key] = v;
      byRawKey[key] = e;
    }
  }
  // Distinct invalid keys can become the same text; a reader keeps the first place and the
  // last value written there.
  for (const auto& [key, e] : byRawKey.items()) expected[expectedText(key)] = e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::ByteSource in(data, size);
  qv::Json value, expected;
  build(in, 0, value, expected);
  const std::string text = qv::jsonText(value);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
    if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      std::abort();
  }
  // nlohmann refuses invalid UTF-8 inside strings, so a successful read also proves the encoding.
  const qv::Json back = qv::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (back.is_discarded() || back != expected) std::abort();
  std::string lone;
  const std::string s = value.is_string() ? value.get<std::string>() : std::string();
  qv::appendJsonString(lone, s);
  const qv::Json again = qv::Json::parse(lone, nullptr, false);
  if (again.is_discarded() || again != qv::Json(expectedText(s))) std::abort();
  return 0;
}
