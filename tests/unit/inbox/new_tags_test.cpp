#include "inbox/new_tags.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using Clock = NewTags::Clock;
using std::chrono::minutes;

TEST(NewTags, ShareOfAnHourPerPeerAndTagsCountOnce) {
  NewTags tags(NewTags::Limits{3, 16, std::chrono::hours(1)});
  const Clock::time_point t0{};
  for (const char* tag : {"a", "b", "c"}) EXPECT_TRUE(tags.take("10.0.0.1", tag, t0)) << tag;
  EXPECT_FALSE(tags.take("10.0.0.1", "d", t0 + minutes(1)));
  EXPECT_TRUE(tags.take("10.0.0.1", "b", t0 + minutes(1)));  // made this hour already
  EXPECT_TRUE(tags.take("10.0.0.2", "d", t0 + minutes(1)));  // another address has its own share
  EXPECT_FALSE(tags.take("10.0.0.1", "d", t0 + minutes(59)));
  EXPECT_TRUE(tags.take("10.0.0.1", "d", t0 + minutes(60)));  // a new hour
}

TEST(NewTags, TheTableOfPeersIsBounded) {
  NewTags tags(NewTags::Limits{1, 2, std::chrono::hours(1)});
  const Clock::time_point t0{};
  EXPECT_TRUE(tags.take("p1", "x", t0));
  EXPECT_TRUE(tags.take("p2", "x", t0 + minutes(1)));
  EXPECT_FALSE(tags.take("p2", "y", t0 + minutes(2)));
  // A third peer pushes out the one whose hour began first; the others keep their count.
  EXPECT_TRUE(tags.take("p3", "x", t0 + minutes(3)));
  EXPECT_FALSE(tags.take("p2", "z", t0 + minutes(4)));
  EXPECT_FALSE(tags.take("p3", "y", t0 + minutes(4)));
}

}  // namespace
}  // namespace qv
