#include "base/bytes.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

// A handle of one's own shows the same bytes without copying them, holds
// the buffer by one reference however many slices are taken from it, and
// keeps the buffer alive after every other holder let go.
TEST(Bytes, OwnHandleSharesTheBytesAndHoldsThemByOneReference) {
  Bytes frame(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  const auto* data = frame.data();
  Bytes mine = frame.own_handle();
  EXPECT_EQ(mine.data(), data);
  EXPECT_EQ(mine, frame);
  EXPECT_EQ(frame.owner_count(), 2);
  std::vector<Bytes> slices;
  for (std::size_t i = 0; i < 8; ++i) slices.push_back(mine.slice(i, 1));
  EXPECT_EQ(frame.owner_count(), 2) << "slices count on the handle's owner";
  EXPECT_NE(slices[0].owner_id(), frame.owner_id());
  frame = Bytes();
  mine = Bytes();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(slices[i][0], i + 1);
  EXPECT_TRUE(Bytes().own_handle().empty());
}

// Threads slicing their own handles of one frame at once leave the frame's
// count as it was when they are done.
TEST(Bytes, HandlesFromManyThreadsReleaseTheFrameExactly) {
  Bytes frame(std::vector<std::uint8_t>(4096, 7));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([frame] {
      for (int round = 0; round < 200; ++round) {
        Bytes mine = frame.own_handle();
        std::vector<Bytes> parts;
        for (std::size_t off = 0; off < mine.size(); off += 512) parts.push_back(mine.slice(off, 512));
        ASSERT_EQ(parts.back()[511], 7);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(frame.owner_count(), 1);
}

}  // namespace
}  // namespace tavro::base
