/*
 * Runs the pump on an io_context with tracks bound to recorders, so the written packets can be
 * examined without a network.
 */
#include "rtc/engine/audio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tavro::rtc::engine::audio {
namespace {

using namespace std::chrono_literals;

webrtc::media::RtpCodecCapability opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }

// Keeps the packets a track writes. With fail set it returns an error and keeps nothing, like a
// viewer that has gone.
struct Recorder : webrtc::media::TrackLocalWriter {
  std::vector<webrtc::rtp::Packet> packets;
  bool fail = false;
  base::Result<void> write_rtp(const webrtc::rtp::Packet& p) override {
    if (fail) return std::unexpected(base::Error("gone"));
    packets.push_back(p);
    return {};
  }
};

// Returns the recorder next to its track so that a test can set fail and read the packets.
std::pair<std::shared_ptr<webrtc::media::TrackLocalStaticSample>, std::shared_ptr<Recorder>> bound_track() {
  auto t = std::make_shared<webrtc::media::TrackLocalStaticSample>(opus(), "audio", "tavro");
  auto rec = std::make_shared<Recorder>();
  EXPECT_TRUE(t->bind({"b", {{opus(), 111}}, {}, 7, rec}).has_value());
  return {t, rec};
}

// The tag becomes the first payload byte, which later identifies the packet and its place in the
// order.
media::EncodedFrame packet(std::uint8_t tag) {
  media::EncodedFrame f;
  f.data = base::Bytes(std::vector<std::uint8_t>{tag, 1, 2});
  f.duration = 20ms;
  f.keyframe = true;
  return f;
}

// Every packet reaches every viewer published at its time; a viewer whose
// writes fail loses only its own packets; the pump ends with its pipeline.
TEST(AudioPump, WritesEachPacketToEveryTrack) {
  auto [tx, rx] = base::bounded<media::EncodedFrame>(32);
  auto [wtx, wrx] = base::watch<AudioTracks>({});
  auto [good, good_rec] = bound_track();
  auto [bad, bad_rec] = bound_track();
  bad_rec->fail = true;

  ASSERT_EQ(tx.try_push(packet(0)), base::PushStatus::Ok);  // no viewers yet: consumed
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, audio_pump(std::move(rx), std::move(wrx)), boost::asio::use_future);
  // Lets the pump consume packet 0 while the list is empty. Still queued when the tracks are
  // published, it would reach the good track as a sixth packet.
  io.run_for(20ms);
  // The failing track comes first, so a pump that stopped at an error would starve the good one.
  wtx.send({bad, good});
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_EQ(tx.try_push(packet(i)), base::PushStatus::Ok);
  // Dropping the sender closes the channel; the five queued packets are still delivered before the
  // pump ends.
  tx = {};
  // An io_context that has run out of work stays stopped until restarted, and the second run could
  // then return at once.
  io.restart();
  io.run_for(2s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(good_rec->packets.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(good_rec->packets[i].payload[0], i + 1);
  // 20 ms at 48 kHz between consecutive packets.
  EXPECT_EQ(good_rec->packets[4].header.timestamp - good_rec->packets[0].header.timestamp, 4u * 960u);
  EXPECT_TRUE(bad_rec->packets.empty());
}

}  // namespace
}  // namespace tavro::rtc::engine::audio
