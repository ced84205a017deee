/*
 * Checks the clamping of the maximum, the cut and recovery of a viewer's cap, and the choice of
 * the smallest cap as target.
 */
#include "rtc/abr.h"

#include <gtest/gtest.h>

namespace tavro::rtc::abr {
namespace {

// Sets the target apart from max, because a new cap is cut from the target.
Abr book(std::uint32_t max, std::uint32_t target) {
  Abr a = Abr::fresh(max);
  a.target_kbps = target;
  return a;
}

TEST(Abr, FloorAndFreshBook) {
  struct Case {
    std::uint32_t max, want_max, want_floor;
  };
  // 10003 and 10004 lie on either side of the point where a quarter of max overtakes 2500. 1000
  // and 90000 are clamped first, and the floor comes from the clamped value.
  for (const Case& c : {Case{8000, 8000, 2500}, Case{20000, 20000, 5000}, Case{10003, 10003, 2500},
                        Case{10004, 10004, 2501}, Case{1000, 2500, 2500}, Case{90000, 50000, 12500}}) {
    SCOPED_TRACE(c.max);
    Abr a = Abr::fresh(c.max);
    EXPECT_EQ(a.max, c.want_max);
    EXPECT_EQ(a.target_kbps, c.want_max);
    EXPECT_EQ(a.applied, c.want_max);
    EXPECT_EQ(a.floor(), c.want_floor);
    EXPECT_EQ(a.target(), c.want_max);
  }
}

TEST(Abr, LossyReportCapsFromTheCurrentTarget) {
  struct Case {
    std::uint32_t max, target;
    std::uint8_t fraction;
    std::uint32_t want_cap;  // 0: no cap
  };
  // Fractions 25 and 26 lie on either side of the clean limit. 70% of 6000 is 4200, which the
  // floor of 20000 lifts to 5000; 70% of 7143 is 5000.1, which rounding alone brings to 5000.
  for (const Case& c : {Case{8000, 8000, 26, 5600}, Case{20000, 6000, 200, 5000}, Case{8000, 8000, 25, 0},
                        Case{50000, 50000, 255, 35000}, Case{10000, 7143, 30, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.max << " " << c.target << " " << int(c.fraction));
    Abr a = book(c.max, c.target);
    a.note_loss("v", c.fraction);
    if (c.want_cap == 0) {
      EXPECT_TRUE(a.caps.empty());
      EXPECT_EQ(a.loss_streak("v"), 0);
    } else {
      EXPECT_EQ(a.caps.at("v"), c.want_cap);
      EXPECT_EQ(a.loss_streak("v"), 1);
      EXPECT_EQ(a.target(), c.want_cap);
    }
  }
}

TEST(Abr, CleanReportsRaiseTheCapAndEndTheStreak) {
  Abr a = book(8000, 8000);
  a.note_loss("v", 100);
  a.note_loss("v", 100);  // target unchanged, cap stays 5600
  EXPECT_EQ(a.loss_streak("v"), 2);
  EXPECT_TRUE(a.below_cap("v"));
  a.note_loss("v", 0);
  EXPECT_EQ(a.loss_streak("v"), 0);
  EXPECT_EQ(a.caps.at("v"), 7100);
  a.note_loss("v", 10);
  EXPECT_EQ(a.caps.at("v"), 8000);  // not beyond max
  EXPECT_FALSE(a.below_cap("v"));
  a.note_loss("v", 10);
  EXPECT_EQ(a.caps.at("v"), 8000);  // a cap at max stays in the book
  a.forget("v");
  EXPECT_TRUE(a.caps.empty());
  EXPECT_FALSE(a.below_cap("unknown"));
}

TEST(Abr, StreakSaturatesAndTargetIsTheSmallestCap) {
  Abr a = book(20000, 20000);
  // More reports than a byte can count. The target stays at 20000 throughout, so the cap stays at
  // 14000 instead of shrinking with each report.
  for (int i = 0; i < 300; ++i) a.note_loss("slow", 50);
  EXPECT_EQ(a.loss_streak("slow"), 255);
  a.target_kbps = 10000;
  a.note_loss("other", 50);  // 7000
  EXPECT_EQ(a.target(), 7000);
  a.forget("other");
  // With the smaller cap gone, the 14000 cut from the earlier target of 20000 decides again.
  EXPECT_EQ(a.target(), 14000);
}

}  // namespace
}  // namespace tavro::rtc::abr
