// Cutting UTF-8 on a character boundary, and values made safe for a log line.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace qv::text {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CutUtf8, NeverInsideACharacter) {
  const struct {
    std::string s;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a旅", 3, "a"},  // the 3-byte character would end at byte 4
      {"a旅", 4, "a旅"},
      {"é", 1, ""},
      {"😀x", 3, ""},
      {"a\xff\xfe", 2, "a\xff"},  // invalid bytes are characters of their own
      {"a\xe6\x97", 2, "a\xe6"},  // an incomplete character: its bytes count one by one
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(c.s, c.max), c.want) << c.s << " / " << c.max;
}

TEST(LogValue, EscapesWhatCouldForgeOrHideALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"旅行 2024", "旅行 2024"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"a\tb", "a\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"c1\u0085", "c1\\u0085"},  // NEL
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"x\u202Egpj.exe", "x\\u202egpj.exe"},  // a right-to-left override hides the real extension
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe6\x97", "cut\\xe6\\x97"},
      {"back\\slash", "back\\slash"},  // left as it is
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logValue(in), want) << in;
}

TEST(LogValue, CutTo512BytesOnACharacterBoundary) {
  const struct {
    std::string in;
    std::string unit;  // what each input character becomes
    std::size_t kept;  // how many of them survive
    bool cut;          // and then "…"
  } cases[] = {
      {repeat("a", 512), "a", 512, false},    // fits exactly
      {repeat("a", 513), "a", 509, true},     // room left for the mark
      {repeat("旅", 200), "旅", 169, true},   // 507 bytes: one more would pass 509
      {repeat("\n", 300), "\\n", 254, true},  // escapes count with their own length
  };
  for (const auto& c : cases) {
    const std::string out = logValue(c.in);
    EXPECT_LE(out.size(), kLogValueLimit);
    EXPECT_EQ(out, repeat(c.unit, c.kept) + (c.cut ? "…" : "")) << c.in.substr(0, 10);
  }
}

TEST(LogArgs, OnlyValuesAreEscapedNotTheFormat) {
  EXPECT_EQ(formatLogMessage("收到文件: tag={} name={} size={}", std::string("t"), "a\nb.jpg", 12),
            "收到文件: tag=t name=a\\nb.jpg size=12");
  EXPECT_EQ(formatLogMessage("two\nlines {}", std::string_view("v\r")), "two\nlines v\\r");
}

using Pieces = std::vector<std::string_view>;

TEST(Split, PiecesBetweenRunsOfSeparators) {
  const struct {
    std::string_view text, separators;
    Pieces want;
  } cases[] = {
      {"", " ", {}},
      {"   ", " ", {}},
      {"a", " ", {"a"}},
      {"  a  b\tc ", " \t", {"a", "b", "c"}},
      {"5000:5099/tcp,5001/udp", ",", {"5000:5099/tcp", "5001/udp"}},
      {",,x,", ",", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.separators), c.want) << c.text;
}

TEST(Lines, ALastLineFeedStartsNoLine) {
  EXPECT_EQ(lines(""), Pieces{});
  EXPECT_EQ(lines("a"), Pieces{"a"});
  EXPECT_EQ(lines("a\n"), Pieces{"a"});
  EXPECT_EQ(lines("a\n\nb"), (Pieces{"a", "", "b"}));
}

TEST(ParseUnsigned, WholeDecimalNumbersOnly) {
  EXPECT_EQ(parseUnsigned("0"), 0u);
  EXPECT_EQ(parseUnsigned("53317"), 53317u);
  EXPECT_EQ(parseUnsigned("4294967295"), 4294967295u);
  for (std::string_view bad : {"", "-1", "+1", " 1", "1 ", "1a", "4294967296", "0x10"})
    EXPECT_EQ(parseUnsigned(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qv::text
