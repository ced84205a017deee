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

// A packet buffer keeps what was written into it, hands over exactly the
// bytes asked for, reuses a block once its bytes are gone, and takes sizes
// beyond a block as well; blocks released on another thread are simply
// that thread's to reuse.
TEST(PacketBuffer, FillsFinishesAndReusesBlocks) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1200}, PacketBuffer::kCapacity,
                           PacketBuffer::kCapacity + 1, std::size_t{65536}}) {
    PacketBuffer b(size);
    ASSERT_EQ(b.size(), size);
    for (std::size_t i = 0; i < size; ++i) b.data()[i] = static_cast<std::uint8_t>(i * 7);
    Bytes got = std::move(b).finish(size > 4 ? size - 4 : size);
    ASSERT_EQ(got.size(), size > 4 ? size - 4 : size) << size;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i * 7)) << size;
    EXPECT_EQ(std::move(PacketBuffer(size)).finish(size + 100).size(), size) << "never more than the buffer";
  }
  const std::uint8_t* first = nullptr;
  {
    PacketBuffer b(1200);
    first = b.data();
  }
  PacketBuffer again(1000);
  EXPECT_EQ(again.data(), first) << "the block freed last comes back first";

  std::vector<Bytes> held;
  for (int i = 0; i < 600; ++i) held.push_back(PacketBuffer(1200).finish(1200));
  std::thread([&] { held.clear(); }).join();
  Bytes after = PacketBuffer(1200).finish(1200);
  EXPECT_EQ(after.size(), 1200u);
}

}  // namespace
}  // namespace tavro::base
