/*
 * Formats fixed instants as RFC 3339 and clock text and compares them with literal results. Each
 * block sets TZ before formatting, so the machine's own zone does not matter.
 */
#include "core/timefmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

// The nanoseconds are added forward even before the epoch: at(-1, 500000000) is -0.5 s, hence
// 23:59:59.5 on the last day of 1969.
WallTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return WallTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

struct Case {
  WallTime t;
  std::string want;
};

TEST(Rfc3339, UtcFractionOnlyWhenNotZero) {
  testing::ScopedEnv tz("TZ", "UTC");
  const Case cases[] = {
      {at(1718000000), "2024-06-10T06:13:20Z"},
      {at(1718000000, 123456700), "2024-06-10T06:13:20.1234567Z"},
      {at(1718000000, 500000000), "2024-06-10T06:13:20.5Z"},
      {at(1718000000, 1), "2024-06-10T06:13:20.000000001Z"},
      {at(1718000000, 999999999), "2024-06-10T06:13:20.999999999Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339(c.t), c.want);
}

TEST(Rfc3339, LocalOffsets) {
  {
    // POSIX zone texts count hours west of Greenwich, so "-8" means UTC+8: 06:13:20 becomes
    // 14:13:20.
    testing::ScopedEnv tz("TZ", "<+08>-8");
    EXPECT_EQ(rfc3339(at(1718000000, 120000000)), "2024-06-10T14:13:20.12+08:00");
    EXPECT_EQ(clockTime(at(1718000000)), "14:13:20");
  }
  {
    // "+5:30" lies west: 06:13:20 less 5:30 is 00:43:20.
    testing::ScopedEnv tz("TZ", "<-0530>+5:30");
    EXPECT_EQ(rfc3339(at(1718000000)), "2024-06-10T00:43:20-05:30");
    EXPECT_EQ(rfc3339(at(1718000000 - 3600)), "2024-06-09T23:43:20-05:30");  // the date follows the zone
  }
  {
    // A zone with summer time: the offset of the instant itself, not of today.
    testing::ScopedEnv tz("TZ", "Europe/Berlin");
    EXPECT_EQ(rfc3339(at(1718000000)), "2024-06-10T08:13:20+02:00");
    EXPECT_EQ(rfc3339(at(1704067200)), "2024-01-01T01:00:00+01:00");
  }
}

}  // namespace
}  // namespace qv
