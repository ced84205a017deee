/*
 * Checks how viewers' loss and picture-loss reports move the live's bitrate, isolate and release
 * viewers, and space out keyframes. Each test builds a Rig, which owns the state, takes a Ctl for
 * a chosen instant from at(), and passes it to the functions under test. Results are read back
 * from the Rig and from FakeLive, which answers as its switches say and records what it was asked.
 * No test sleeps, since time is only an offset from t0.
 */
#include "rtc/engine/bitrate.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tavro::rtc::engine::bitrate {
namespace {

using namespace std::chrono_literals;

struct FakeLive : Live {
  bool pipeline = true;
  Idr idr = Idr::Forced;
  bool accept = true;
  int idrs = 0, starts = 0;
  std::vector<std::uint32_t> encoder;
  std::vector<std::string> logs, obs_codes;
  std::vector<std::pair<std::string, int>> isolations;
  std::vector<std::uint32_t> bitrates;

  bool has_pipeline() const override { return pipeline; }
  Idr force_idr() override {
    // Refusals are not counted, so a test can tell a keyframe that was granted from one merely
    // asked for.
    if (idr == Idr::Forced) ++idrs;
    return idr;
  }
  bool set_encoder_kbps(std::uint32_t k) override {
    // Only accepted rates are recorded: an empty list means no live change took effect.
    if (accept) encoder.push_back(k);
    return accept;
  }
  void start_pipeline() override { ++starts; }
  void log(std::string t) override { logs.push_back(std::move(t)); }
  void bitrate(std::uint32_t k, std::uint32_t) override { bitrates.push_back(k); }
  void isolated(const std::string& id, std::uint8_t on) override { isolations.emplace_back(id, on); }
  void obs(std::string_view, std::string_view code, std::string_view) override { obs_codes.emplace_back(code); }
};

webrtc::media::RtpCodecCapability h264() { return {"video/H264", 90000, 0, "packetization-mode=1", {}}; }

struct Rig {
  FakeLive live;
  abr::Abr book;
  std::uint32_t kbps, encoder_kbps;
  keyframes::Spacing keyframes;
  std::optional<std::uint32_t> parked;
  Clock::time_point t0 = Clock::now();
  std::vector<Viewer> viewers;
  bool layered = false, restart_pending = false;

  explicit Rig(std::uint32_t max, std::vector<std::string> ids = {"a", "b"}) : book(abr::Abr::fresh(max)), kbps(max), encoder_kbps(max) {
    for (auto& id : ids) viewers.push_back({id, true, video_out::VideoOut::create(h264(), false)});
  }
  // The Ctl works on the Rig's own state, so changes made through one are seen by the next.
  // Switches such as restart_pending are set before the Ctl is taken.
  Ctl at(Clock::duration t) {
    return Ctl{book, kbps, encoder_kbps, keyframes, parked, true, restart_pending, layered, viewers, live, t0 + t};
  }
  video_out::VideoOut& out(std::size_t i) { return *viewers[i].out; }
  void loss(const std::string& id, std::uint8_t f, Clock::duration t) {
    auto c = at(t);
    apply_rtcp(c, {id, Hint::Kind::Loss, f});
  }
};

TEST(Bitrate, ALoneLossyViewerLowersTheLiveInsteadOfBeingIsolated) {
  Rig rig(8000, {"a"});
  rig.loss("a", 100, 0s);
  EXPECT_FALSE(rig.out(0).keyframes_only);
  // One lossy report multiplies the rate by 0.7: 8000 becomes 5600, and 5600 becomes 3920 at the
  // next step, although the reported loss doubles from 100 to 200.
  EXPECT_EQ(rig.kbps, 5600u);
  EXPECT_EQ(rig.encoder_kbps, 5600u);
  EXPECT_EQ(rig.live.encoder, (std::vector<std::uint32_t>{5600}));
  EXPECT_EQ(rig.live.logs.back(), "abr 8000 → 5600 kbps (cap 8000) retarget");
  // Within the hold nothing moves, however lossy.
  rig.loss("a", 200, 5s);
  EXPECT_EQ(rig.kbps, 5600u);
  // The hold still counts from the drop at 0 s; the report at 5 s did not extend it.
  EXPECT_EQ(hold_until(rig.book, rig.t0 + 5s), rig.t0 + 12s);
  rig.loss("a", 200, 12s);
  EXPECT_EQ(rig.kbps, 3920u);
}

TEST(Bitrate, LadderWithAndWithoutLayers) {
  struct Case {
    const char* name;
    bool layered;
    video_out::ViewMode view;
    // 0 is the step to keyframes only, 4 means too soon, and 5 means no step is left in that
    // direction. The extra steps 1 and 3 exist only with layers and an auto view.
    std::vector<std::uint8_t> down, up;  // step results
  };
  const std::vector<Case> cases = {
      {"no layers", false, video_out::ViewMode::Auto, {0, 5}, {2, 5}},
      {"layers, auto view", true, video_out::ViewMode::Auto, {1, 0, 5}, {2, 3, 5}},
      {"layers, full view", true, video_out::ViewMode::Full, {0, 5}, {2, 5}},
      {"layers, half view", true, video_out::ViewMode::Half, {0, 5}, {2, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(8000);
    rig.layered = k.layered;
    rig.out(0).view_mode = k.view;
    // The time runs on from the way down to the way up, 12 s per call, so each call lands exactly
    // where the next step becomes allowed.
    auto t = 0s;
    for (std::uint8_t want : k.down) {
      auto c = rig.at(t);
      EXPECT_EQ(isolation_step(c, "a", true), want);
      auto soon = rig.at(t + 1s);
      if (want != 5) {
        EXPECT_EQ(isolation_step(soon, "a", true), 4);  // one step per 12 s
      }
      t += 12s;
    }
    EXPECT_TRUE(rig.out(0).keyframes_only);
    for (std::uint8_t want : k.up) {
      auto c = rig.at(t);
      EXPECT_EQ(isolation_step(c, "a", false), want);
      t += 12s;
    }
    EXPECT_FALSE(rig.out(0).keyframes_only);
    EXPECT_FALSE(rig.out(0).half_fps);
    EXPECT_TRUE(rig.out(0).need_keyframe);  // nothing until the keyframe on_pli asked for
    // One event each way, however many steps the ladder took.
    EXPECT_EQ(rig.live.isolations, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"a", 0}}));
  }
}

TEST(Bitrate, ALossyViewerBesideAHealthyOneIsIsolated) {
  Rig rig(8000);
  rig.loss("a", 63, 0s);  // one report below 64: not yet
  EXPECT_FALSE(rig.out(0).keyframes_only);
  rig.loss("a", 63, 1s);  // a streak of two
  EXPECT_TRUE(rig.out(0).keyframes_only);
  EXPECT_EQ(rig.live.idrs, 1);
  EXPECT_EQ(rig.kbps, 8000u);  // the others keep the maximum
  // Isolating asks for a keyframe first, so its observation precedes the isolation's.
  EXPECT_EQ(rig.live.obs_codes, (std::vector<std::string>{"pli:idr", "isolate:on"}));
  // The viewer recovers with a clean report 12 s later.
  rig.loss("a", 0, 13s);
  EXPECT_FALSE(rig.out(0).keyframes_only);
  EXPECT_EQ(rig.live.isolations.back(), (std::pair<std::string, int>{"a", 0}));
  // An isolated viewer must leave no cap behind, or it would still hold down the rate of the
  // others.
  EXPECT_TRUE(rig.book.caps.empty());

  // When the healthy one goes, sync releases the isolated one.
  Rig two(8000);
  // 100 is above the threshold of 64, so a single report is enough here.
  two.loss("a", 100, 0s);
  ASSERT_TRUE(two.out(0).keyframes_only);
  two.viewers[1].connected = false;
  // Only 1 s after the isolation: this release does not wait for the ladder's 12 s.
  auto c = two.at(1s);
  sync_delivery(c);
  EXPECT_FALSE(two.out(0).keyframes_only);
  EXPECT_TRUE(two.out(0).need_keyframe);
}

TEST(Bitrate, PliSpacingAndRefusals) {
  Rig rig(8000);
  for (auto t : {0ms, 500ms, 1200ms}) {
    auto c = rig.at(t);
    apply_rtcp(c, {"a", Hint::Kind::Pli, 0});
  }
  // The request at 0 ms is served, the one at 500 ms falls inside the second after it, and the one
  // at 1200 ms is served again.
  EXPECT_EQ(rig.live.idrs, 2);
  rig.out(1).keyframes_only = true;  // an isolated viewer's PLI is ignored
  auto c = rig.at(5s);
  apply_rtcp(c, {"b", Hint::Kind::Pli, 0});
  EXPECT_EQ(rig.live.idrs, 2);
  rig.live.idr = Idr::Refused;  // refused: nothing recorded, the next may try at once
  // 4.8 s after the last keyframe, so the spacing cannot be what stops this one.
  auto d = rig.at(6s);
  on_pli(d, "a");
  EXPECT_EQ(rig.keyframes.last(), rig.t0 + 1200ms);
  apply_rtcp(d, {"nobody", Hint::Kind::Pli, 0});
}

// A picture-loss report inside the second waits, and is served (with its
// observation) when the run loop finds it due.
TEST(Bitrate, APliInsideTheSecondIsServedWhenItEnds) {
  Rig rig(8000);
  auto c = rig.at(0ms);
  on_pli(c, "a");
  auto d = rig.at(300ms);
  on_pli(d, "b");
  request_keyframe(d);
  EXPECT_EQ(rig.live.idrs, 1);
  // Due one second after the keyframe at 0 ms, not after the request at 300 ms. The later request
  // without a viewer does not displace "b" as the one waiting.
  EXPECT_EQ(rig.keyframes.due(), rig.t0 + 1s);
  auto e = rig.at(1s);
  auto who = rig.keyframes.take_due(e.now);
  ASSERT_EQ(who, "b");
  force_keyframe(e, *who);
  EXPECT_EQ(rig.live.idrs, 2);
  EXPECT_EQ(std::count(rig.live.obs_codes.begin(), rig.live.obs_codes.end(), "pli:idr"), 2);
  EXPECT_EQ(rig.keyframes.last(), rig.t0 + 1s);
}

TEST(Bitrate, DeadbandOfTargetMoves) {
  struct Case {
    std::uint32_t max, target, cap;
    bool moves;
  };
  // The band is relative to the current target: 1400 off 10000 (14%) stays, 1500 (15%) moves, and
  // 1000 off 4000 (25%) moves though it is fewer kbps. The last case shows that a rise of 14%
  // stays too.
  for (const Case& k : {Case{10000, 10000, 8600, false}, Case{10000, 10000, 8500, true}, Case{4000, 4000, 3000, true},
                        Case{20000, 10000, 11400, false}}) {
    SCOPED_TRACE(testing::Message() << k.target << " -> " << k.cap);
    Rig rig(k.max, {"a"});
    rig.book.target_kbps = k.target;
    rig.kbps = rig.encoder_kbps = k.target;
    rig.book.caps["a"] = k.cap;
    auto c = rig.at(0s);
    sync_delivery(c);
    EXPECT_EQ(rig.book.target_kbps, k.moves ? k.cap : k.target);
  }
}

TEST(Bitrate, RetargetOutcomes) {
  {  // refused and allowed to respawn: a new pipeline; while one is pending, parked
    Rig rig(8000);
    rig.live.accept = false;
    auto c = rig.at(0s);
    retarget_bitrate(c, 5000, true);
    EXPECT_EQ(rig.live.starts, 1);
    // No "retarget" suffix, because the running encoder did not take the new rate.
    EXPECT_EQ(rig.live.logs.back(), "abr 8000 → 5000 kbps (cap 8000)");
    rig.restart_pending = true;
    auto d = rig.at(1s);
    retarget_bitrate(d, 4000, true);
    EXPECT_EQ(rig.parked, 4000u);
    EXPECT_EQ(rig.live.starts, 1);
  }
  {  // the same value: no live change, no observation, but the events
    Rig rig(8000);
    auto c = rig.at(0s);
    retarget_bitrate(c, 8000, true);
    // The encoder would accept here, so the empty list shows it was not asked; the pipeline is
    // started all the same.
    EXPECT_TRUE(rig.live.encoder.empty());
    EXPECT_TRUE(rig.live.obs_codes.empty());
    EXPECT_EQ(rig.live.bitrates, (std::vector<std::uint32_t>{8000}));
    EXPECT_EQ(rig.live.starts, 1);
  }
}

// A jump back to the maximum that the encoder refuses is tried again on the
// next sync instead of leaving the encoder low for the rest of the live.
TEST(Bitrate, RefusedJumpToTheMaximumIsRetried) {
  Rig rig(8000);
  // The state after one earlier drop from 8000, with wanted and encoder rates in agreement.
  rig.book.target_kbps = rig.kbps = rig.encoder_kbps = rig.book.applied = 5600;
  rig.live.accept = false;
  rig.loss("a", 100, 0s);  // isolates a, jumps to the maximum: refused
  ASSERT_TRUE(rig.out(0).keyframes_only);
  EXPECT_EQ(rig.kbps, 8000u);
  // kbps follows the target despite the refusal, while encoder_kbps keeps the last accepted rate,
  // so the gap stays visible.
  EXPECT_EQ(rig.encoder_kbps, 5600u);
  EXPECT_EQ(rig.live.logs.back(), "abr 5600 → 8000 kbps (cap 8000) hold encoder");
  rig.live.accept = true;
  auto c = rig.at(2s);
  sync_delivery(c);
  EXPECT_EQ(rig.encoder_kbps, 8000u);
  EXPECT_EQ(rig.live.encoder, (std::vector<std::uint32_t>{8000}));
}

}  // namespace
}  // namespace tavro::rtc::engine::bitrate
