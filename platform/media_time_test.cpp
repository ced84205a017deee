/*
 * Checks time arithmetic on hand-computed values: ordering across timescales, sums that are exact
 * or rounded, and a basic check of the two clocks.
 */
#include "platform/media_time.h"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(MediaTime, ComparesAcrossTimescales) {
  EXPECT_EQ(compare(MediaTime::make(1, 60), MediaTime::make(1000, 60000)), 0);
  // 1/60 s is 16,666,666.67 ns, so the nanosecond value rounded up is the later one; comparing
  // rounded numbers would miss this.
  EXPECT_EQ(compare(MediaTime::make(1, 60), MediaTime::make(16'666'667, 1'000'000'000)), -1);
  EXPECT_EQ(compare(MediaTime::make(2, 1), MediaTime::make(1, 1)), 1);
  EXPECT_EQ(compare(MediaTime::indefinite(), MediaTime::make(1, 1)), 1);
  EXPECT_EQ(compare(MediaTime::invalid(), MediaTime::make(1, 1)), -1);
  EXPECT_FALSE(MediaTime::make(5, 0).is_valid()) << "a timescale of 0 makes no valid time";
}

TEST(MediaTime, AddsExactlyWhenACommonTimescaleFits) {
  const MediaTime a = add(MediaTime::make(1, 60), MediaTime::make(1, 1000));
  // The least common multiple of 60 and 1000 is 3000: 1/60 becomes 50/3000 and 1/1000 becomes
  // 3/3000, 53 in total.
  EXPECT_EQ(a.timescale, 3000);
  EXPECT_EQ(a.value, 53);
  EXPECT_EQ(a.flags & MediaTime::kHasBeenRounded, 0u);
  // 10^9 and 1200 have no common timescale below 2^31: the finer one, rounded.
  const MediaTime b = add(MediaTime::from_nanoseconds(1'000'000'000), MediaTime::make(1, 1200));
  EXPECT_EQ(b.timescale, 1'000'000'000);
  // 1/1200 s is 833,333.33 ns; the lost third is what sets the rounded flag.
  EXPECT_EQ(b.value, 1'000'833'333);
  EXPECT_NE(b.flags & MediaTime::kHasBeenRounded, 0u);
  EXPECT_DOUBLE_EQ(MediaTime::make(3, 2).seconds(), 1.5);
}

TEST(MediaTime, HostClockRuns) {
  const MediaTime t0 = host_time_now();
  const MediaTime t1 = host_time_now();
  // Equality is allowed because both reads may fall on the same clock tick.
  EXPECT_LE(compare(t0, t1), 0);
  EXPECT_GT(wall_time_seconds(), 1.6e9);
}

}  // namespace
}  // namespace tavro::platform
