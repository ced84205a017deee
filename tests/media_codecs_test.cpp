// Real encoder output through the stack's payloaders and sample builder:
// what comes out decodes, unit for unit.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/test_media.h"
#include "webrtc/codec/h264.h"
#include "webrtc/codec/opus.h"
#include "webrtc/codec/sample_builder.h"

namespace tavro {
namespace {

using namespace webrtc;

TEST(MediaCodecs, OpenH264AccessUnitsSurvivePacketisingAndReorderingAndDecode) {
  auto enc = testing::H264TestEncoder::create(640, 360, 30, 1'500'000);
  ASSERT_TRUE(enc) << enc.error().message();
  auto dec = testing::H264TestDecoder::create();
  ASSERT_TRUE(dec) << dec.error().message();

  codec::Packetizer pk(1200, 102, 42, codec::payloader_for("video/H264"), codec::new_random_sequencer(), 90000);
  std::vector<base::Bytes> sent;
  std::vector<rtp::Packet> packets;
  for (int i = 0; i < 60; ++i) {
    auto au = (*enc)->encode_next(i == 30);
    ASSERT_TRUE(au) << au.error().message();
    if (i == 0 || i == 30) {
      EXPECT_TRUE((*enc)->last_was_keyframe()) << i;
    }
    sent.push_back(*au);
    // At 30 frames a second on a 90000 Hz clock, the timestamp moves on by 90000 / 30 = 3000 ticks
    // per access unit.
    for (auto& p : pk.packetize(*au, 3000)) packets.push_back(std::move(p));
  }
  // Shuffle within groups of 8 and repeat some packets, as a network might.
  std::mt19937 rng(5);
  // Starts at 8 so the first packets arrive in order, and stops before a group that would run past
  // the end. With 20 packets, 8..15 are shuffled and 16..19 keep their order.
  for (std::size_t i = 8; i + 8 <= packets.size(); i += 8) std::shuffle(packets.begin() + i, packets.begin() + i + 8, rng);
  codec::SampleBuilder sb(512, codec::depacketizer_for("video/H264"), 90000);
  std::vector<base::Bytes> got;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    sb.push(packets[i]);
    // The repeat goes in right behind its original. If it led to a second unit, the count check
    // after the loop would fail.
    if (i % 5 == 0) sb.push(packets[i]);
    while (auto s = sb.pop()) got.push_back(s->data);
  }
  // Fatal on a mismatch, because the loop below uses positions in got to index sent.
  ASSERT_EQ(got.size(), sent.size());
  int pictures = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], sent[i]) << "access unit " << i;
    auto r = (*dec)->decode(got[i].span());
    ASSERT_TRUE(r) << "access unit " << i << ": " << r.error().message();
    pictures += *r;
  }
  EXPECT_EQ(pictures, 60);
  EXPECT_EQ((*dec)->width(), 640);
  EXPECT_EQ((*dec)->height(), 360);
}

TEST(MediaCodecs, OpusPacketsComeOutWholeAndDecode) {
  auto enc = testing::OpusTestEncoder::create();
  auto dec = testing::OpusTestDecoder::create();
  ASSERT_TRUE(enc && dec);
  codec::Packetizer pk(1200, 111, 7, codec::payloader_for("audio/opus"), codec::new_random_sequencer(), 48000);
  codec::SampleBuilder sb(64, codec::depacketizer_for("audio/opus"), 48000);
  int frames = 0, samples = 0;
  for (int i = 0; i < 50; ++i) {
    auto pkt = (*enc)->encode_next();
    ASSERT_TRUE(pkt);
    for (auto& p : pk.packetize(*pkt, 960)) sb.push(std::move(p));
    // The sample is compared with the packet encoded in this same round, so the builder has to
    // release it at once instead of waiting for the next timestamp.
    while (auto s = sb.pop()) {
      EXPECT_EQ(s->data, *pkt);
      auto n = (*dec)->decode(s->data.span());
      ASSERT_TRUE(n);
      frames += *n;
      ++samples;
    }
  }
  EXPECT_EQ(samples, 50);
  // 960 samples at 48000 Hz are 20 ms, so 50 packets decode to 48000 samples, one second of audio.
  EXPECT_EQ(frames, 50 * 960);
}

}  // namespace
}  // namespace tavro
