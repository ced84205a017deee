/*
 * Drives `FanOut` and `StallCheck` with invented times instead of waiting. `Rig` feeds units at
 * offsets from a fixed start and gathers the rows and stats that come back, and the tests compare
 * these with exact texts. The expected numbers therefore depend on the order in which `on_unit`
 * counts, reports and offers.
 */
#include "rtc/engine/fanout.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::rtc::engine::pipeline {
namespace {

using namespace std::chrono_literals;

webrtc::media::RtpCodecCapability h264() { return {"video/H264", 90000, 0, "packetization-mode=1", {}}; }

// H.264 units: an IDR with SPS and PPS, a reference slice and a
// non-reference slice (nal_ref_idc 0).
base::Bytes idr() {
  // 25 bytes in all; the three after 0x67 come back in the first test as the code "42e01f".
  return base::Bytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0xda, 0, 0, 0, 1, 0x68, 0xce, 0x3c,
                                               0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21});
}
base::Bytes ref_slice() { return base::Bytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0x9a, 0x11, 0x22}); }
base::Bytes nonref_slice() { return base::Bytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x01, 0x9e, 0x11, 0x22}); }

media::EncodedFrame unit(base::Bytes data, bool key) {
  media::EncodedFrame f;
  f.data = std::move(data);
  f.keyframe = key;
  f.duration = 100ms;
  return f;
}

// `t0` and `cells` must stay declared above `fan`, since members are initialised in declaration
// order and `fan` uses both.
struct Rig {
  Clock::time_point t0 = Clock::now();
  std::shared_ptr<StallCells> cells = std::make_shared<StallCells>();
  FanOut fan{0, t0, cells};
  VideoOuts outs;
  std::vector<Row> rows;
  std::vector<FanOut::Stats> stats;

  // `at` is the offset from `t0`, not a step from the previous unit.
  void feed(const media::EncodedFrame& f, Clock::duration at) {
    auto r = fan.on_unit(f, outs, t0 + at);
    rows.insert(rows.end(), r.rows.begin(), r.rows.end());
    if (r.stats) stats.push_back(*r.stats);
  }
  std::vector<Row> of_kind(const std::string& kind) const {
    std::vector<Row> out;
    for (auto& r : rows)
      if (r.kind == kind) out.push_back(r);
    return out;
  }
};

TEST(FanOut, NothingBeforeTheFirstKeyframe) {
  Rig rig;
  rig.outs.push_back(video_out::VideoOut::create(h264(), false));
  rig.feed(unit(ref_slice(), false), 500ms);
  rig.feed(unit(ref_slice(), false), 1500ms);
  EXPECT_EQ(rig.fan.total_frames(), 0u);
  EXPECT_EQ(rig.cells->last_unit_ms, 0u);
  EXPECT_TRUE(rig.rows.empty());
  rig.feed(unit(idr(), true), 2000ms);
  EXPECT_EQ(rig.fan.total_frames(), 1u);
  EXPECT_EQ(rig.cells->last_unit_ms, 2000u);
  auto key = rig.of_kind("encode_key");
  // Only the first-keyframe row is there: the keyframe also opened a rate window, but nothing has
  // closed it yet.
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].code, "encode_key:sps:42e01f");
  EXPECT_EQ(key[0].detail, "25B sps=1 pps=1 sei=0 idr=1 slc=0 oth=0");
}

TEST(FanOut, KeyframeRateWindowsAndLayersOff) {
  Rig rig;
  // 10 units a second, a keyframe every 2 s, for 13 s.
  for (int i = 0; i <= 130; ++i) rig.feed(unit(i % 20 == 0 ? idr() : ref_slice(), i % 20 == 0), i * 100ms);
  std::vector<Row> rate;
  for (auto& r : rig.of_kind("encode_key"))
    if (r.code == "encode_key:rate") rate.push_back(r);
  // Unit 50, at 5 s, closes the first window before being counted itself, hence 50 frames with the
  // keyframes of 0, 2 and 4 s. The keyframe at 6 s opens the second, closed by unit 110. The one
  // opened at 12 s is still running when the feed ends at 13 s.
  ASSERT_EQ(rate.size(), 2u);
  EXPECT_EQ(rate[0].detail, "3 idr in 5s frames=50 holds=0 nonref=0");  // window 0 s .. 5 s
  EXPECT_EQ(rate[1].detail, "3 idr in 5s frames=110 holds=0 nonref=0");  // window 6 s .. 11 s
  // Unit 30 arrives at 3000 ms, just reaching the wait, and is the 31st frame because counting
  // starts at unit 0.
  EXPECT_EQ(rig.of_kind("layers"), (std::vector<Row>{{"layers", "layers:off", "no non-reference frame in 31"}}));
  // Stats about once a second, counting frames with no viewers at all.
  ASSERT_GE(rig.stats.size(), 12u);
  // The first window holds the units from 0 to 1000 ms, both ends included, which makes 11; the
  // next runs from 1100 to 2000 ms and holds 10.
  EXPECT_EQ(rig.stats[0].total, 11u);
  EXPECT_EQ(rig.stats[0].window, 11u);
  EXPECT_EQ(rig.stats[1].window, 10u);
}

TEST(FanOut, NonReferenceFramesTurnLayersOnAndSkipHalfRateViewers) {
  Rig rig;
  auto full = video_out::VideoOut::create(h264(), false);
  auto half = video_out::VideoOut::create(h264(), false);
  half->view_mode = video_out::ViewMode::Half;
  rig.outs = {full, half};
  rig.feed(unit(idr(), true), 0ms);
  rig.feed(unit(nonref_slice(), false), 100ms);
  rig.feed(unit(ref_slice(), false), 200ms);
  // The IDR is frame 1, so the non-reference slice is frame 2.
  EXPECT_EQ(rig.of_kind("layers"), (std::vector<Row>{{"layers", "layers:on", "first non-reference frame at 2"}}));
  EXPECT_EQ(half->skipped_ns.load(), 0u);  // carried into the reference frame it got
  EXPECT_EQ(half->dropped.load(), 0u);

  // Other codecs take the pacer's flag for it.
  Rig av1;
  // Codec 2 replaces the H.264 fan-out but keeps the same start time, so `feed` offsets still
  // hold.
  av1.fan = FanOut(2, av1.t0, av1.cells);
  av1.feed(unit(base::Bytes::copy_from("key"), true), 0ms);
  auto f = unit(base::Bytes::copy_from("delta"), false);
  // The payload is plain text with no NAL units, so only this flag can turn layers on.
  f.non_reference = true;
  av1.feed(f, 100ms);
  EXPECT_EQ(av1.of_kind("encode_key"), (std::vector<Row>{{"encode_key", "encode_key", "3B"}}));
  EXPECT_EQ(av1.of_kind("layers").at(0).code, "layers:on");
}

TEST(FanOut, ASlowViewerIsReportedOnceAndNeverHoldsTheOthers) {
  Rig rig;
  auto slow = video_out::VideoOut::create(h264(), false);
  auto fine = video_out::VideoOut::create(h264(), false);
  rig.outs = {slow};
  // Nothing in this test reads from the outputs, so what is offered to `slow` piles up.
  rig.feed(unit(idr(), true), 0ms);
  for (int i = 1; i < 30; ++i) rig.feed(unit(ref_slice(), false), i * 10ms);
  rig.outs = {slow, fine};
  for (int i = 30; i < 40; ++i) rig.feed(unit(ref_slice(), false), i * 10ms);
  auto fail = rig.of_kind("rtp_fail");
  ASSERT_EQ(fail.size(), 1u);
  // "1/2" shows that the first Slow answer came after `fine` had joined; an earlier one would have
  // read "1/1". Later Slow answers add no row, as the report is made once per fan-out.
  EXPECT_EQ(fail[0].detail, "1/2 slow peers, mailbox full (budget 1s per peer)");
  EXPECT_EQ(slow->dropped.load(), 1u);  // the rest dropped uncounted until a keyframe
  EXPECT_EQ(fine->dropped.load(), 0u);
}

TEST(FanOut, EndRow) {
  Rig rig;
  // 2500 ms is shown as 2s because the division drops the remainder.
  EXPECT_EQ(rig.fan.end_row(true, rig.t0 + 2500ms),
            (Row{"encode_end", "encode_end:no_frames", "encoder closed after 0 frames, 2s"}));
  EXPECT_EQ(rig.fan.end_row(false, rig.t0 + 2500ms), std::nullopt);
  rig.feed(unit(idr(), true), 0ms);
  // Once a frame has gone through, the row appears even for a generation that is no longer
  // current.
  EXPECT_EQ(rig.fan.end_row(false, rig.t0 + 7s), (Row{"encode_end", "encode_end", "encoder closed after 1 frames, 7s"}));
}

TEST(StallCheck, OneReportPerStall) {
  const auto t0 = Clock::now();
  StallCheck w(t0);
  std::vector<Row> rows;
  // Never delivered: reported once, 3 s after start.
  for (int s = 1; s <= 10; ++s)
    if (auto r = w.check(0, t0 + std::chrono::seconds(s))) rows.push_back(*r);
  // At 3 s the gap is exactly 3000 ms and the row is made; from 4 to 10 s the last unit is still
  // 0, which was already reported.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].detail, "no access unit for 3000ms, last at 0ms");
  // Units up to 12 s, then 10 s of silence: one more report.
  for (int s = 11; s <= 22; ++s)
    if (auto r = w.check(12000, t0 + std::chrono::seconds(s))) rows.push_back(*r);
  // At 11 s the last unit lies ahead of the clock and the gap counts as 0 instead of wrapping. The
  // row comes at 15 s, 3000 ms after 12 s, and 16 to 22 s add nothing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].code, "encode_stall:quiet");
  EXPECT_EQ(rows[1].detail, "no access unit for 3000ms, last at 12000ms");
}

}  // namespace
}  // namespace tavro::rtc::engine::pipeline
