/*
 * Tests the keyframe pacing, the decode-and-publish step and the decode thread. The pacer gets
 * made-up times, so no test sleeps; the decoder gets real H.264 units from a test encoder, and
 * results are read from the frame slot and the counters. The thread tests fill the queue before
 * the thread starts, which makes their counts exact.
 */
#include "rtc/viewer/media/video.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/h264_decoder.h"
#include "tests/support/test_media.h"

namespace tavro::rtc::viewer::media {
namespace {

using namespace std::chrono_literals;

// Builds a ViewerShared with a fresh slot, counters and stop flag for each test. It keeps the
// event receiver as a member so that the event queue still has a receiver while the test runs.
struct Shared {
  base::Receiver<ViewerEvent> events_rx;
  ViewerShared shared;
  Shared() {
    auto [tx, rx] = base::unbounded<ViewerEvent>();
    events_rx = std::move(rx);
    shared = ViewerShared{std::move(tx),
                          std::make_shared<FrameSlot>(),
                          std::make_shared<std::atomic<std::uint64_t>>(0),
                          std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<std::atomic<std::uint64_t>>(0),
                          nullptr,
                          std::make_shared<const WatchOptions>()};
  }
};

// Expects tightly packed planes with even sides. For 1280 x 720, Y takes 921,600 bytes, U starts
// there and takes 230,400, and V starts at 1,152,000.
std::vector<std::uint8_t> to_bgra(const std::vector<std::uint8_t>& i420, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  const std::uint8_t* y = i420.data();
  const std::uint8_t* u = y + std::size_t{w} * h;
  const std::uint8_t* v = u + std::size_t{w / 2} * (h / 2);
  i420_to_bgra({y, u, v, w, w / 2, w / 2, w, h}, out.data());
  return out;
}

TEST(KeyframePacer, AsksWhileNothingDecodedOrTroubleGrows) {
  const auto t0 = KeyframePacer::Clock::now();
  KeyframePacer p(t0);  // the first request went out at t0
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t decoded, trouble;
    bool due;
  };
  // The rows share one pacer, so their order matters. The request at 9500 ms records a trouble
  // count of 1; the count of 2 at 9900 ms is too early, yet it still triggers at 10500 ms, exactly
  // one second after the last request. At 12000 ms the count is still 2, so nothing is due.
  const Step steps[] = {
      {500ms, 0, 0, false},   // nothing decoded, but within the second
      {1000ms, 0, 0, true},   // a whole second without a picture
      {1900ms, 0, 0, false},
      {2100ms, 1, 0, false},  // decoding cleanly: no more requests
      {9000ms, 50, 0, false},
      {9500ms, 51, 1, true},  // trouble grew
      {9900ms, 52, 2, false},  // grew again, but within the second
      {10500ms, 53, 2, true},
      {12000ms, 60, 2, false},
  };
  for (const auto& s : steps) EXPECT_EQ(p.due(t0 + s.at, s.decoded, s.trouble), s.due) << s.at.count() << " ms";
}

TEST(Decode, PicturesReachTheSlotConvertedAndResized) {
  Shared s;
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec) << dec.error().chain();
  std::uint64_t pictures = 0;
  // One decoder and one slot serve both sizes, so the second round checks that a change of
  // resolution in mid-stream yields buffers of the new size.
  for (auto [w, h] : {std::pair{1280u, 720u}, {1920u, 1080u}}) {
    auto enc = testing::H264TestEncoder::create(int(w), int(h), 30, 4'000'000);
    ASSERT_TRUE(enc);
    for (int i = 0; i < 3; ++i) {
      auto au = (*enc)->encode_next(i == 0);
      ASSERT_TRUE(au);
      auto r = decode_into_slot(**dec, s.shared, au->span());
      ASSERT_TRUE(r) << r.error().chain();
      ASSERT_TRUE(*r);
      ++pictures;
      auto f = s.shared.frame->take();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->width, w);
      EXPECT_EQ(f->height, h);
      ASSERT_EQ(f->data.size(), std::size_t{w} * h * 4);
      // Both sides pass through i420_to_bgra, so the comparison measures the decoded picture and
      // its layout. H.264 is lossy, which is why a PSNR above 30 is asked for rather than equal
      // bytes.
      const auto want = to_bgra((*enc)->last_picture(), w, h);
      const double q = platform::linux_backend::psnr(want.data(), f->data.data(), want.size());
      EXPECT_GT(q, 30.0) << w << "x" << h << " frame " << i;
    }
  }
  EXPECT_EQ(s.shared.frame_count->load(), pictures);
  EXPECT_FALSE(s.shared.frame->take());  // taken already
}

TEST(Decode, CorruptUnitIsAnErrorAndTheSlotKeepsTheLastPicture) {
  Shared s;
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec);
  auto enc = testing::H264TestEncoder::create(320, 240, 30, 500'000);
  ASSERT_TRUE(enc);
  auto key = (*enc)->encode_next(true);
  // The first unit must succeed, so that the slot holds a picture the broken unit could wrongly
  // replace.
  ASSERT_TRUE(decode_into_slot(**dec, s.shared, key->span()).value_or(false));
  auto delta = (*enc)->encode_next();
  // A slice cut short.
  std::vector<std::uint8_t> broken(delta->begin(), delta->begin() + std::ptrdiff_t(delta->size() / 3));
  auto r = decode_into_slot(**dec, s.shared, broken);
  EXPECT_FALSE(r) << "the decoder accepted a truncated slice";
  // Still 1: a failed decode returns before it touches the slot or the count.
  EXPECT_EQ(s.shared.frame_count->load(), 1u);
  EXPECT_TRUE(s.shared.frame->take());
}

TEST(DecodeThread, DrainsTheQueueThenEnds) {
  Shared s;
  auto [tx, rx] = base::bounded<base::Bytes>(8);
  auto decoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto trouble = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto enc = testing::H264TestEncoder::create(320, 240, 30, 500'000);
  std::vector<base::Bytes> units;
  for (int i = 0; i < 6; ++i) units.push_back(*(*enc)->encode_next(i == 0));
  // A delta frame before any parameter set cannot be decoded.
  ASSERT_EQ(tx.try_push(units[5]), base::PushStatus::Ok);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.try_push(units[i]), base::PushStatus::Ok);
  // Closes the queue before the thread starts. The thread must still see all six queued units, and
  // without the close the join below would never return.
  tx.reset();
  std::thread t(decode_thread, s.shared, std::move(rx), decoded, trouble);
  t.join();
  // Six units went in: the early delta frame is the one trouble, and the five units starting with
  // the keyframe decode.
  EXPECT_EQ(decoded->load(), 5u);
  EXPECT_EQ(s.shared.frame_count->load(), 5u);
  EXPECT_EQ(trouble->load(), 1u);
}

TEST(DecodeThread, StopFlagEndsItBeforeTheNextDecode) {
  Shared s;
  auto [tx, rx] = base::bounded<base::Bytes>(kDecodeQueue);
  auto decoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto trouble = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto enc = testing::H264TestEncoder::create(320, 240, 30, 500'000);
  tx.try_push(*(*enc)->encode_next(true));
  // Set before the thread starts, so the queued keyframe is popped but not decoded. As tx stays
  // open, only this flag can end the thread.
  s.shared.stop->store(true);
  std::thread t(decode_thread, s.shared, std::move(rx), decoded, trouble);
  t.join();  // ends although the sender is still open
  EXPECT_EQ(decoded->load(), 0u);
  EXPECT_FALSE(s.shared.frame->take());
}

}  // namespace
}  // namespace tavro::rtc::viewer::media
