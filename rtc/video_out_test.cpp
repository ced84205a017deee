#include "rtc/video_out.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.h"

namespace tavro::rtc::video_out {
namespace {

using namespace std::chrono_literals;
using webrtc::media::RtpCodecCapability;
using webrtc::rtp::Packet;

RtpCodecCapability h264() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}
RtpCodecCapability h265() { return {"video/H265", 90000, 0, "profile-id=1", {}}; }

// Records what a bound track writes; can be told to fail.
struct Recorder : webrtc::media::TrackLocalWriter {
  std::vector<Packet> packets;
  bool fail = false;
  base::Result<void> write_rtp(const Packet& p) override {
    if (fail) return std::unexpected(base::Error("socket gone"));
    packets.push_back(p);
    return {};
  }
};

std::shared_ptr<Recorder> bind(VideoOut& out, const RtpCodecCapability& cap) {
  auto rec = std::make_shared<Recorder>();
  webrtc::media::TrackLocalContext ctx;
  ctx.id = "b";
  ctx.codecs = {{cap, 102}};
  ctx.ssrc = 1234;
  ctx.writer = rec;
  EXPECT_TRUE(out.track()->bind(ctx).has_value());
  return rec;
}

base::Bytes unit(std::uint8_t tag, std::size_t len = 40) {
  std::vector<std::uint8_t> v(len, tag);
  v[0] = 0, v[1] = 0, v[2] = 0, v[3] = 1, v[4] = 0x41;  // an H.264 slice NAL unit
  return base::Bytes(std::move(v));
}

// The first payload byte after the NAL header: the tag of the unit a packet
// came from (single NAL unit packets only).
std::vector<int> tags(const std::vector<Packet>& ps) {
  std::vector<int> out;
  for (auto& p : ps) out.push_back(p.payload[1]);
  return out;
}

constexpr auto kFrame = std::chrono::nanoseconds(33'333'333);

// Runs the writer until `done` holds (or a generous limit passes).
template <class Pred>
void run_until(asio::io_context& io, Pred done) {
  io.restart();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < limit) io.run_one_for(10ms);
}

TEST(VideoOut, ParseViewMode) {
  struct Case {
    const char* text;
    std::optional<ViewMode> want;
  };
  for (const Case& c : {Case{"auto", ViewMode::Auto}, Case{"full", ViewMode::Full}, Case{"half", ViewMode::Half},
                        Case{"HALF", std::nullopt}, Case{"", std::nullopt}, Case{"half ", std::nullopt},
                        Case{"30", std::nullopt}}) {
    EXPECT_EQ(parse_view_mode(c.text), c.want) << c.text;
  }
}

TEST(VideoOut, TrackKindFollowsTheCodec) {
  EXPECT_EQ(VideoOut::create(h264(), false)->track_kind(), VideoOut::TrackKind::RtpPacketizer);
  EXPECT_EQ(VideoOut::create(h265(), true)->track_kind(), VideoOut::TrackKind::HevcRtp);
  EXPECT_EQ(VideoOut::create(h265(), false)->track_kind(), VideoOut::TrackKind::Sample);
  auto out = VideoOut::create(h264(), false);
  EXPECT_EQ(out->track()->id(), "video");
  EXPECT_EQ(out->track()->stream_id(), "tavro");
}

// A viewer that stops draining: its channel fills, it drops deltas until a
// keyframe, which waits in the mailbox with the frames after it; the writer
// then sends channel, keyframe, queue in that order, and the keyframe spans
// the time of what was dropped.
TEST(VideoOut, FullChannelOverflowsUntilTheNextKeyframe) {
  auto out = VideoOut::create(h264(), false);
  auto rec = bind(*out, h264());
  EXPECT_EQ(out->offer(unit(1), kFrame, true, false), Offer::Queued);
  for (int i = 2; i <= 30; ++i) EXPECT_EQ(out->offer(unit(i), kFrame, false, false), Offer::Queued);
  EXPECT_EQ(out->offer(unit(31), kFrame, false, false), Offer::Slow);
  EXPECT_TRUE(out->mailbox_in_use);
  EXPECT_EQ(out->offer(unit(32), kFrame, false, false), Offer::Dropped);  // counted once
  EXPECT_EQ(out->dropped, 1u);
  EXPECT_EQ(out->offer(unit(33), kFrame, true, false), Offer::Queued);    // held
  EXPECT_TRUE(out->held_flag());
  EXPECT_EQ(out->offer(unit(34), kFrame, false, false), Offer::Queued);   // behind it
  EXPECT_EQ(out->queued(), 1u);

  asio::io_context io;
  base::TaskGroup tasks;
  VideoOut::spawn_writer(out, io.get_executor(), tasks);
  VideoOut::spawn_writer(out, io.get_executor(), tasks);  // harmless
  run_until(io, [&] { return rec->packets.size() >= 32; });

  std::vector<int> want;
  for (int i = 1; i <= 30; ++i) want.push_back(i);
  want.push_back(33);
  want.push_back(34);
  EXPECT_EQ(tags(rec->packets), want);
  // 30 frames of one tick-count each, then the keyframe carrying two dropped
  // frames besides its own: three frame times.
  const std::uint32_t ts29 = rec->packets[29].header.timestamp;
  EXPECT_EQ(rec->packets[30].header.timestamp - ts29, 3u * 3000u);
  EXPECT_EQ(rec->packets[31].header.timestamp - rec->packets[30].header.timestamp, 3000u);
  EXPECT_FALSE(out->mailbox_in_use);
  EXPECT_FALSE(out->held_flag());

  // Closing the channel ends the writer, which then lets go of the output.
  std::weak_ptr<VideoOut> weak = out;
  out->close();
  out.reset();
  run_until(io, [&] { return weak.expired(); });
  EXPECT_TRUE(weak.expired());
}

TEST(VideoOut, KeyframeSupersedesTheMailbox) {
  auto out = VideoOut::create(h264(), false);
  auto rec = bind(*out, h264());
  for (int i = 1; i <= 30; ++i) out->offer(unit(i), kFrame, i == 1, false);
  EXPECT_EQ(out->offer(unit(40), kFrame, true, false), Offer::Queued);  // held
  for (int i = 41; i <= 70; ++i) EXPECT_EQ(out->offer(unit(i), kFrame, false, false), Offer::Queued);
  EXPECT_EQ(out->offer(unit(71), kFrame, false, false), Offer::Slow);  // queue of 30 full
  EXPECT_EQ(out->offer(unit(72), kFrame, false, false), Offer::Dropped);
  // A newer keyframe replaces the held one and the queue; it spans them all.
  EXPECT_EQ(out->offer(unit(80), kFrame, true, false), Offer::Queued);
  EXPECT_EQ(out->queued(), 0u);

  asio::io_context io;
  base::TaskGroup tasks;
  VideoOut::spawn_writer(out, io.get_executor(), tasks);
  run_until(io, [&] { return rec->packets.size() >= 31; });
  ASSERT_EQ(rec->packets.size(), 31u);
  EXPECT_EQ(rec->packets[30].payload[1], 80);
  // Its own frame, the held keyframe, 30 queued, 2 dropped.
  EXPECT_EQ(rec->packets[30].header.timestamp - rec->packets[29].header.timestamp, 34u * 3000u);
  out->close();
}

TEST(VideoOut, SkippedUnitsCarryTheirTimeForward) {
  struct Case {
    const char* name;
    bool keyframes_only, need_keyframe, half_fps;
    ViewMode view;
    bool keyframe, non_reference;
    Offer want;
  };
  const std::vector<Case> cases = {
      {"plain delta", false, false, false, ViewMode::Auto, false, false, Offer::Queued},
      {"keyframes only", true, false, false, ViewMode::Auto, false, false, Offer::Skipped},
      {"keyframes only passes keyframes", true, false, false, ViewMode::Auto, true, false, Offer::Queued},
      {"waiting for a keyframe", false, true, false, ViewMode::Auto, false, false, Offer::Skipped},
      {"half view drops non-reference", false, false, false, ViewMode::Half, false, true, Offer::Skipped},
      {"half view keeps reference", false, false, false, ViewMode::Half, false, false, Offer::Queued},
      {"half fps drops non-reference", false, false, true, ViewMode::Auto, false, true, Offer::Skipped},
      {"full view keeps non-reference", false, false, false, ViewMode::Full, false, true, Offer::Queued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = VideoOut::create(h264(), false);
    out->keyframes_only = c.keyframes_only;
    out->need_keyframe = c.need_keyframe;
    out->half_fps = c.half_fps;
    out->view_mode = c.view;
    EXPECT_EQ(out->offer(unit(1), kFrame, c.keyframe, c.non_reference), c.want);
    EXPECT_EQ(out->skipped_ns.load(), c.want == Offer::Skipped ? kFrame.count() : 0);
  }

  // The next delivered frame spans the skipped ones.
  auto out = VideoOut::create(h264(), false);
  auto rec = bind(*out, h264());
  out->offer(unit(1), kFrame, true, false);
  out->need_keyframe = true;
  out->offer(unit(2), kFrame, false, false);
  out->offer(unit(3), kFrame, false, false);
  out->offer(unit(4), kFrame, true, false);  // clears need-keyframe
  EXPECT_FALSE(out->need_keyframe);
  out->offer(unit(5), kFrame, false, false);
  asio::io_context io;
  base::TaskGroup tasks;
  VideoOut::spawn_writer(out, io.get_executor(), tasks);
  run_until(io, [&] { return rec->packets.size() >= 3; });
  ASSERT_EQ(tags(rec->packets), (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(rec->packets[1].header.timestamp - rec->packets[0].header.timestamp, 3u * 3000u);
  out->close();
}

// Timestamps keep advancing by each frame's own duration, across pipeline
// restarts too, and a frame of no duration still moves them one tick.
TEST(VideoOut, TimestampsAdvanceAcrossRestarts) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "hevc" : "h264");
    auto cap = hevc ? h265() : h264();
    auto out = VideoOut::create(cap, hevc);
    auto rec = bind(*out, cap);
    asio::io_context io;
    base::TaskGroup tasks;
    VideoOut::spawn_writer(out, io.get_executor(), tasks);
    auto send = [&](std::chrono::nanoseconds d, bool key) {
      const std::size_t before = rec->packets.size();
      out->offer(unit(1), d, key, false);
      run_until(io, [&] { return rec->packets.size() > before; });
    };
    send(kFrame, true);
    send(kFrame, false);
    out->reset_timeline();
    send(kFrame, true);   // first frame of a new pipeline
    send(0ns, false);
    ASSERT_EQ(rec->packets.size(), 4u);
    std::vector<std::uint32_t> steps;
    for (std::size_t i = 1; i < 4; ++i) {
      steps.push_back(rec->packets[i].header.timestamp - rec->packets[i - 1].header.timestamp);
    }
    EXPECT_EQ(steps, (std::vector<std::uint32_t>{3000, 3000, 1}));
    if (hevc) {
      EXPECT_EQ(rec->packets[0].header.timestamp, 3000u);
      for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(static_cast<std::uint16_t>(rec->packets[i].header.sequence_number - rec->packets[i - 1].header.sequence_number), 1);
      }
      EXPECT_TRUE(rec->packets[3].header.marker);
    }
    out->close();
  }
}

TEST(VideoOut, BatchesYieldAfterEvery32Packets) {
  for (std::size_t n : {32u, 33u, 65u}) {
    SCOPED_TRACE(n);
    auto track = std::make_shared<webrtc::media::TrackLocalStaticRtp>(h264(), "video", "tavro");
    auto rec = std::make_shared<Recorder>();
    webrtc::media::TrackLocalContext ctx{"b", {{h264(), 102}}, {}, 1, rec};
    ASSERT_TRUE(track->bind(ctx).has_value());
    std::vector<Packet> packets(n);
    for (std::size_t i = 0; i < n; ++i) packets[i].header.sequence_number = static_cast<std::uint16_t>(i);
    // A task queued behind the batch runs where the batch yields.
    std::vector<std::size_t> seen_at;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await write_batch(*track, packets)).has_value()); },
                   asio::detached);
    std::function<void()> watch = [&] {
      seen_at.push_back(rec->packets.size());
      if (rec->packets.size() < n) asio::post(io, watch);
    };
    asio::post(io, watch);
    io.run();
    std::vector<std::size_t> want;
    for (std::size_t k = 32; k < n; k += 32) want.push_back(k);
    want.push_back(n);
    EXPECT_EQ(seen_at, want);
  }
}

TEST(VideoOut, FailingWriterWarnsOnceAndKeepsDraining) {
  base::log::Capture logs;
  auto out = VideoOut::create(h264(), false);
  auto rec = bind(*out, h264());
  rec->fail = true;
  asio::io_context io;
  base::TaskGroup tasks;
  VideoOut::spawn_writer(out, io.get_executor(), tasks);
  for (int i = 0; i < 50; ++i) {
    out->offer(unit(i), kFrame, i == 0, false);
    run_until(io, [&] { return out->timeline() > static_cast<std::uint32_t>(i); });
  }
  EXPECT_EQ(logs.count("rtp write failed: socket gone"), 1u);
  EXPECT_EQ(out->dropped, 0u);  // every frame was consumed
  out->close();
}

}  // namespace
}  // namespace tavro::rtc::video_out
