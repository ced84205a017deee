#include "base/ring.h"

#include <deque>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

// Against a deque, through pushes and pops that wrap the ring around and
// grow it while it is wrapped; strings long enough to live on the heap show
// a lost or doubled move to ASan.
TEST(Ring, KeepsOrderThroughWrapsAndGrowth) {
  Ring<std::string> ring;
  std::deque<std::string> model;
  std::mt19937 rng(7);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Drifts up to a depth of a few hundred and back, so growth happens at
    // every head position.
    const bool push = model.empty() || (rng() % 100) < (step % 4000 < 2000 ? 60u : 40u);
    if (push) {
      auto v = "element number " + std::to_string(next++) + " with some length to it";
      ring.push_back(v);
      model.push_back(v);
    } else {
      ASSERT_EQ(ring.front(), model.front());
      ring.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(ring.back(), model.back());
      ASSERT_EQ(ring[model.size() / 2], model[model.size() / 2]);
    }
  }
}

TEST(Ring, DestroysWhatItHoldsAndMovesWhole) {
  auto counted = std::make_shared<int>(0);
  {
    Ring<std::shared_ptr<int>> ring;
    for (int i = 0; i < 13; ++i) ring.push_back(counted);
    ring.pop_front();
    EXPECT_EQ(counted.use_count(), 13);

    Ring<std::shared_ptr<int>> other(std::move(ring));
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(other.size(), 12u);
    EXPECT_EQ(counted.use_count(), 13);

    Ring<std::shared_ptr<int>> third;
    third.push_back(counted);
    third.swap(other);
    EXPECT_EQ(third.size(), 12u);
    EXPECT_EQ(other.size(), 1u);
    other.clear();
    EXPECT_EQ(counted.use_count(), 13);
    other.push_back(counted);  // usable after clear
    EXPECT_EQ(other.front(), counted);
  }
  EXPECT_EQ(counted.use_count(), 1) << "every held element is destroyed with the ring";
}

TEST(Ring, HoldsMoveOnlyElements) {
  Ring<std::unique_ptr<int>> ring;
  for (int i = 0; i < 100; ++i) ring.emplace_back(std::make_unique<int>(i));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(*ring.front(), i);
    auto p = std::move(ring.front());
    ring.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace tavro::base
