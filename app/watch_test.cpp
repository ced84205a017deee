/*
 * Feeds pump_once from a scripted viewer and checks the state and the view that render makes of
 * it, from the first status text to the end of the stream. Each step queues events or a frame,
 * pumps once and then looks at the result.
 */
#include "app/watch.h"

#include <deque>
#include <gtest/gtest.h>

namespace tavro::watch {
namespace {

// Offers the three calls that pump_once needs and counts the takes.
struct FakeViewer {
  std::deque<ViewerEvent> events;
  std::uint64_t count = 0;
  std::optional<VideoFrame> slot;
  int takes = 0;

  std::optional<ViewerEvent> try_event() {
    if (events.empty()) return std::nullopt;
    auto e = events.front();
    events.pop_front();
    return e;
  }
  std::uint64_t frame_count() const { return count; }
  std::optional<VideoFrame> take_frame() {
    ++takes;
    return std::exchange(slot, std::nullopt);
  }
  // Replaces a frame not yet taken and moves the counter, which is what makes pump_once take it.
  void put(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
    slot = VideoFrame{std::vector<std::uint8_t>(bytes), w, h};
    ++count;
  }
};

TEST(Watch, StatusBoxUntilAPictureAndTheConnectedStatus) {
  WatchState s;
  FakeViewer v;
  EXPECT_FALSE(pump_once(s, v));
  EXPECT_EQ(v.takes, 0);  // an idle viewer costs no take
  auto r = render(s);
  EXPECT_TRUE(r.status_box);
  EXPECT_EQ(r.status_text, "conectando…");

  v.events.push_back(ViewerEvent::status(""));
  // 4 × 2 × 4 = 32 bytes, exactly enough.
  v.put(4, 2, 32);
  EXPECT_TRUE(pump_once(s, v));
  ASSERT_TRUE(s.picture);
  EXPECT_FALSE(render(s).status_box);

  // A status after pictures shows over them until the empty status returns.
  v.events.push_back(ViewerEvent::status("reconectando…"));
  pump_once(s, v);
  r = render(s);
  EXPECT_TRUE(r.status_box);
  EXPECT_EQ(r.status_text, "reconectando…");

  v.events.push_back(ViewerEvent::ended("a live acabou"));
  pump_once(s, v);
  r = render(s);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(r.status_text, "a live acabou");
  EXPECT_EQ(r.status_colour, (ui::Rgb{224, 32, 32}));
  EXPECT_TRUE(s.picture);  // the last picture stays
}

TEST(Watch, ShortOrHugePicturesAreDropped) {
  WatchState s;
  FakeViewer v;
  v.put(4, 2, 31);
  EXPECT_FALSE(pump_once(s, v));
  EXPECT_FALSE(s.picture);
  // The counter is recorded even for a dropped picture, so the same frame is not taken again.
  EXPECT_EQ(s.last_frame_count, 1u);
  // width × height × 4 past 32 bits with a small buffer.
  v.put(65536, 16384, 64);
  // 65536 × 16384 × 4 is 2^32, which would wrap to 0 in 32 bits and let 64 bytes pass.
  pump_once(s, v);
  EXPECT_FALSE(s.picture);
  v.put(2, 2, 16);
  EXPECT_TRUE(pump_once(s, v));
  EXPECT_EQ(s.picture->width, 2u);
}

}  // namespace
}  // namespace tavro::watch
