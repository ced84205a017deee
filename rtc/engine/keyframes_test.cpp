#include "rtc/engine/keyframes.h"

#include <gtest/gtest.h>

namespace tavro::rtc::engine::keyframes {
namespace {

using namespace std::chrono_literals;

TEST(KeyframeSpacing, OnePerSecondAndTheRestOnceWhenTheSecondEnds) {
  const auto t0 = Clock::now();
  Spacing s;
  EXPECT_FALSE(s.due());
  ASSERT_TRUE(s.ask(t0));
  s.forced(t0);

  // Three requests inside the second wait as one; the first picture-loss
  // report among them is the one it serves.
  EXPECT_FALSE(s.ask(t0 + 100ms));
  EXPECT_FALSE(s.ask(t0 + 300ms, "v1"));
  EXPECT_FALSE(s.ask(t0 + 900ms, "v2"));
  EXPECT_EQ(s.due(), t0 + 1s);
  EXPECT_FALSE(s.take_due(t0 + 999ms));
  EXPECT_EQ(s.take_due(t0 + 1s), "v1");
  EXPECT_FALSE(s.take_due(t0 + 1s)) << "served once";
  s.forced(t0 + 1s);

  // A key frame forced while one waits serves it too.
  EXPECT_FALSE(s.ask(t0 + 1500ms, "v3"));
  EXPECT_TRUE(s.ask(t0 + 2s));
  s.forced(t0 + 2s);
  EXPECT_FALSE(s.due());
  EXPECT_EQ(s.last(), t0 + 2s);
}

TEST(KeyframeSpacing, ARequestTheEncoderRefusedRecordsNothing) {
  const auto t0 = Clock::now();
  Spacing s;
  ASSERT_TRUE(s.ask(t0));
  // Not forced (the encoder refused, or there was none): the next may try at once.
  EXPECT_TRUE(s.ask(t0 + 10ms));
  EXPECT_FALSE(s.last());
  EXPECT_FALSE(s.due());
  s.forced(t0 + 10ms);
  EXPECT_FALSE(s.ask(t0 + 20ms));
  s.drop_waiting();
  EXPECT_FALSE(s.due());
}

}  // namespace
}  // namespace tavro::rtc::engine::keyframes
