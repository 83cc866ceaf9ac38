// Range header parsing and HTTP dates.
#include <gtest/gtest.h>

#include "http/http_date.hpp"
#include "http/ranges.hpp"

namespace qv::http {
namespace {

using Kind = RangeRequest::Kind;

TEST(ParseRange, Table) {
  // Sixteen one-byte ranges, the most a request may ask for.
  std::string sixteen = "bytes=0-0";
  std::vector<ByteRange> sixteenRanges = {{0, 1}};
  for (std::uint64_t i = 1; i < 16; ++i) {
    sixteen += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    sixteenRanges.push_back({2 * i, 1});
  }
  const struct {
    std::string header;
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 100, Kind::whole, {}},
      {"bytes=0-1023", 4096, Kind::ranges, {{0, 1024}}},
      {"bytes=0-0", 1, Kind::ranges, {{0, 1}}},
      {"bytes=10-", 100, Kind::ranges, {{10, 90}}},      // open range
      {"bytes=-10", 100, Kind::ranges, {{90, 10}}},      // suffix
      {"bytes=-1000", 100, Kind::ranges, {{0, 100}}},    // suffix longer than the file
      {"bytes=50-1000", 100, Kind::ranges, {{50, 50}}},  // end clamped
      {"bytes= 0-1 , 5-6 ", 100, Kind::ranges, {{0, 2}, {5, 2}}},
      {"bytes=0-1,,5-6", 100, Kind::ranges, {{0, 2}, {5, 2}}},
      {"BYTES=0-1", 100, Kind::ranges, {{0, 2}}},
      {"bytes=0-99999999999999999999999", 100, Kind::ranges, {{0, 100}}},  // end beyond 64 bits
      {"bytes=-99999999999999999999999", 100, Kind::ranges, {{0, 100}}},
      {"bytes=99999999999999999999999-", 100, Kind::unsatisfiable, {}},
      {"bytes=100-", 100, Kind::unsatisfiable, {}},
      {"bytes=100-200,300-400", 100, Kind::unsatisfiable, {}},
      {"bytes=100-200,0-0", 100, Kind::ranges, {{0, 1}}},  // the one that fits is served
      {"bytes=-0", 100, Kind::unsatisfiable, {}},
      {"bytes=0-0", 0, Kind::whole, {}},  // an empty file ignores ranges
      {"bytes=-5", 0, Kind::whole, {}},
      {"bytes=0-60,40-99", 100, Kind::whole, {}},     // more bytes than the file: whole file
      {"bytes=0-9,5-14", 100, Kind::whole, {}},       // overlapping: whole file
      {"bytes=50-59,0-0,55-", 100, Kind::whole, {}},  // overlapping out of order
      {"bytes=0-0,0-0", 100, Kind::whole, {}},
      {"bytes=-10,90-90", 100, Kind::whole, {}},                    // a suffix overlapping a plain range
      {"bytes=0-9,10-19", 100, Kind::ranges, {{0, 10}, {10, 10}}},  // adjacent is not overlapping
      {"bytes=20-29,0-9", 100, Kind::ranges, {{20, 10}, {0, 10}}},  // kept in the order asked
      {sixteen, 100, Kind::ranges, sixteenRanges},
      {sixteen + ",90-90", 100, Kind::whole, {}},    // a 17th: whole file
      {sixteen + ",90-90,x", 100, Kind::whole, {}},  // what follows the 17th is not even read
      {"bytes=", 100, Kind::whole, {}},
      {"items=0-5", 100, Kind::whole, {}},  // unknown unit is ignored
      {"bytes=5-1", 100, Kind::invalid, {}},
      {"bytes=a-b", 100, Kind::invalid, {}},
      {"bytes=1", 100, Kind::invalid, {}},
      {"bytes=-", 100, Kind::invalid, {}},
      {"bytes=+1-2", 100, Kind::invalid, {}},
      {"bytes=0x10-20", 100, Kind::invalid, {}},
      {"bytes=--5", 100, Kind::invalid, {}},
      {"0-5", 100, Kind::invalid, {}},
  };
  for (const auto& c : cases) {
    const RangeRequest r = parseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header << " size " << c.size;
    EXPECT_EQ(r.ranges, c.ranges) << c.header << " size " << c.size;
  }
}

TEST(ParseRange, ContentRangeText) {
  EXPECT_EQ((ByteRange{0, 1024}).contentRange(4096), "bytes 0-1023/4096");
  EXPECT_EQ((ByteRange{99, 1}).contentRange(100), "bytes 99-99/100");
}

TEST(HttpDate, ThreeFormsReadOneWritten) {
  constexpr std::int64_t t = 784111777;  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(formatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Thu, 01 Jan 2037 00:00:00 GMT", 2114380800},
      {"Wednesday, 01-Jan-03 00:00:00 GMT", 1041379200},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qv::http
