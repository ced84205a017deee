/*
 * Drives SampleBuilder with synthetic H.264 and Opus streams and compares what pop() yields with
 * what went in. For most tests stream() packetises generated units and records their bytes;
 * packets are then reordered, repeated or left out on their way to push(), and pop() is called
 * until it returns none. The builder gives up on a lost packet only as later ones arrive, so the
 * loss tests keep pushing well past the gap. No real time passes: waits are measured in RTP
 * timestamps.
 */
#include "webrtc/codec/sample_builder.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "webrtc/codec/h264.h"
#include "webrtc/codec/opus.h"

namespace tavro::webrtc::codec {
namespace {

using V = std::vector<std::uint8_t>;

// Builds a start code, one NAL header byte and size - 1 filler bytes. The "| 1" keeps every filler
// byte nonzero, so no start code can appear inside and split the unit; i shifts the pattern so
// that neighbouring units differ.
V access_unit(int i, std::size_t size) {
  V v = {0, 0, 0, 1, 0x41};
  for (std::size_t k = 1; k < size; ++k) v.push_back(std::uint8_t(((k + i) * 13) | 1));
  return v;
}

// Packets of `n` access units of varying size, wrapping the sequence numbers.
std::vector<rtp::Packet> stream(int n, std::vector<V>& units, std::uint16_t first_seq = 65500) {
  Packetizer pk(1200, 102, 1, std::make_unique<H264Payloader>(), new_fixed_sequencer(first_seq), 90000);
  // 2^32 is 7296 ticks ahead, so the third step of 3000 wraps the timestamp too.
  pk.set_timestamp(4'294'960'000u);
  std::vector<rtp::Packet> out;
  for (int i = 0; i < n; ++i) {
    // Mixes units below and above the 1200-byte limit: unit 0 has 100 bytes, unit 3 has 3031, unit
    // 6 is back at 962.
    units.push_back(access_unit(i, 100 + (i * 977) % 5000));
    for (auto& p : pk.packetize(Bytes(units.back()), 3000)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<V> drain(SampleBuilder& sb) {
  std::vector<V> out;
  while (auto s = sb.pop()) out.push_back(s->data.to_vector());
  return out;
}

TEST(SampleBuilder, InOrderReorderedAndDuplicatedPacketsGiveEveryUnitOnce) {
  std::vector<V> units;
  auto packets = stream(40, units);
  // Shuffle groups of 5 (the first packet comes first: the builder starts
  // where the stream starts) and send every third packet twice.
  std::mt19937 rng(7);
  // No packet moves more than four places, far less than the 512 the builder tolerates, so nothing
  // may be given up.
  for (std::size_t i = 5; i + 5 < packets.size(); i += 5) std::shuffle(packets.begin() + i, packets.begin() + i + 5, rng);
  SampleBuilder sb(512, std::make_unique<H264Depacketizer>(), 90000);
  std::vector<V> got;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    sb.push(packets[i]);
    if (i % 3 == 0) {
      // The copy goes in before any pop(), right behind the original.
      sb.push(packets[i]);
    }
    for (auto& s : drain(sb)) got.push_back(std::move(s));
  }
  EXPECT_EQ(got, units);
  // A duplicate must not be counted as a drop either.
  EXPECT_EQ(sb.dropped_packets(), 0u);
}

TEST(SampleBuilder, SampleCarriesTimestampAndDurationFromTheClock) {
  std::vector<V> units;
  auto packets = stream(3, units);
  SampleBuilder sb(64, std::make_unique<H264Depacketizer>(), 90000);
  for (auto& p : packets) sb.push(p);
  auto a = sb.pop(), b = sb.pop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->packet_timestamp - a->packet_timestamp, 3000u);
  // 3000 ticks at 90000 Hz are a thirtieth of a second, cut to whole nanoseconds.
  EXPECT_EQ(b->duration, std::chrono::nanoseconds(33'333'333));
}

TEST(SampleBuilder, LostPacketDropsItsWholeUnitOnceTheWindowPasses) {
  std::vector<V> units;
  auto packets = stream(30, units);
  // Lose the middle fragment of unit 3 (a multi-packet unit).
  std::size_t idx = 0, unit3_first = 0;
  {
    std::uint32_t ts = packets[0].header.timestamp;
    int u = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // Only the timestamp tells units apart here: each change starts the next one, and u counts
      // them.
      if (packets[i].header.timestamp != ts) ts = packets[i].header.timestamp, ++u;
      if (u == 3) {
        unit3_first = i;
        break;
      }
    }
    idx = unit3_first + 1;
    // Makes sure the packet to lose belongs to unit 3 and is not the start of unit 4.
    ASSERT_EQ(packets[idx].header.timestamp, packets[unit3_first].header.timestamp);
  }
  const std::uint16_t max_late = 20;
  SampleBuilder sb(max_late, std::make_unique<H264Depacketizer>(), 90000);
  std::vector<V> got;
  std::size_t pushed_after_loss = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i == idx) continue;
    sb.push(packets[i]);
    if (i > idx) ++pushed_after_loss;
    auto s = drain(sb);
    // The unit's first fragment, at idx - 1, is also held back. After 19 later packets the newest
    // is idx + 19, which is 20 ahead of that fragment, so only the first 18 pushes must yield
    // nothing.
    if (i > idx && pushed_after_loss < max_late - 1) {
      EXPECT_TRUE(s.empty()) << "waits for the lost packet";
    }
    for (auto& x : s) got.push_back(std::move(x));
  }
  std::vector<V> expect = units;
  expect.erase(expect.begin() + 3);
  EXPECT_EQ(got, expect);
  // At least the lost packet and the first fragment, which had arrived but is useless without it.
  EXPECT_GE(sb.dropped_packets(), 2u);
}

// A low-rate stream (one packet a picture, 30 a second) gets 512 packets
// ahead of a lost one only after 17 s. With a wait bound, the builder gives
// up once a second of later pictures has come, and takes a packet resent
// within that second as if it had never been lost.
TEST(SampleBuilder, ALostPacketIsWaitedForAtMostTheWait) {
  Packetizer pk(1200, 102, 1, std::make_unique<H264Payloader>(), new_fixed_sequencer(65000), 90000);
  pk.set_timestamp(4'294'900'000u);  // wraps during the stream
  std::vector<V> units;
  std::vector<rtp::Packet> packets;
  for (int i = 0; i < 120; ++i) {
    units.push_back(access_unit(i, 300));
    auto p = pk.packetize(Bytes(units.back()), 3000);
    // One packet a picture lets the code below use packet and picture indexes interchangeably.
    ASSERT_EQ(p.size(), 1u);
    packets.push_back(std::move(p.front()));
  }
  struct Case {
    const char* name;
    std::optional<int> resent_after;  // pictures later; never when none
    std::size_t outcome_by;           // the picture after which unit 11 is out
    bool unit10_out;
  };
  // The wait of 1000 ms is 90000 ticks, or 30 pictures. Unit 11 is the oldest behind the gap: at
  // picture 41 it is exactly 90000 ticks old and still waits, at 42 it is 93000 and comes out.
  // Resent at picture 30, packet 10 closes the gap when unit 11 is only 57000 ticks old.
  for (const Case& c : {Case{"never resent", std::nullopt, 42, false}, Case{"resent 20 pictures later", 20, 30, true}}) {
    SCOPED_TRACE(c.name);
    SampleBuilder sb(512, std::make_unique<H264Depacketizer>(), 90000, std::chrono::milliseconds(1000));
    std::vector<V> got;
    std::optional<std::size_t> unit11_at;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (i != 10) sb.push(packets[i]);
      // Packet 10 goes in after picture 30's own packet, before the drain of the same round.
      if (c.resent_after && i == 10 + std::size_t(*c.resent_after)) sb.push(packets[10]);
      for (auto& u : drain(sb)) {
        if (u == units[11]) unit11_at = i;
        got.push_back(std::move(u));
      }
    }
    ASSERT_TRUE(unit11_at);
    EXPECT_EQ(*unit11_at, c.outcome_by);
    std::vector<V> expect = units;
    if (!c.unit10_out) expect.erase(expect.begin() + 10);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(sb.dropped_packets(), c.unit10_out ? 0u : 1u);
  }
}

// Skips packet 1 and sums prev_dropped_packets over all samples: the loss must be reported through
// the samples themselves, not just through the builder's total.
TEST(SampleBuilder, FirstSampleAfterGivingUpCountsTheDroppedPackets) {
  std::vector<V> units;
  auto packets = stream(40, units);
  SampleBuilder sb(10, std::make_unique<H264Depacketizer>(), 90000);
  sb.push(packets[0]);
  std::size_t total_dropped = 0, samples = 0;
  for (std::size_t i = 2; i < packets.size(); ++i) {
    sb.push(packets[i]);
    while (auto s = sb.pop()) total_dropped += s->prev_dropped_packets, ++samples;
  }
  EXPECT_GT(samples, 0u);
  EXPECT_GT(total_dropped, 0u);
}

TEST(SampleBuilder, OpusLossCostsOnlyTheLostPacket) {
  Packetizer pk(1200, 111, 1, std::make_unique<OpusPayloader>(), new_fixed_sequencer(10), 48000);
  std::vector<rtp::Packet> packets;
  // 960 ticks at 48000 Hz are 20 ms, and each 60-byte frame yields the one packet taken here.
  for (int i = 0; i < 150; ++i) packets.push_back(pk.packetize(Bytes(V(60, std::uint8_t(i))), 960).at(0));
  SampleBuilder sb(64, std::make_unique<OpusDepacketizer>(), 48000);
  int got = 0;
  for (int i = 0; i < 150; ++i) {
    if (i == 20 || i == 21 || i == 50) continue;
    sb.push(packets[i]);
    while (auto s = sb.pop()) {
      EXPECT_EQ(s->data.size(), 60u);
      ++got;
    }
  }
  // Each packet is a sample of its own, so three losses cost three samples. The last gap, at 50,
  // is 99 packets behind the end, beyond the 64 allowed, so nothing is left waiting.
  EXPECT_EQ(got, 150 - 3);
}

TEST(SampleBuilder, TimestampChangeEndsAUnitWithoutMarker) {
  SampleBuilder sb(64, std::make_unique<H264Depacketizer>(), 90000);
  // Leaves the marker at its default, so only the timestamp can end a unit.
  auto pkt = [](std::uint16_t seq, std::uint32_t ts, V payload) {
    rtp::Packet p;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.payload = rtp::Payload(Bytes(std::move(payload)));
    return p;
  };
  sb.push(pkt(1, 100, {0x67, 1}));
  sb.push(pkt(2, 100, {0x41, 2}));
  // Both packets share timestamp 100, and a third could still follow with the same one.
  EXPECT_FALSE(sb.pop());
  sb.push(pkt(3, 200, {0x41, 3}));
  auto s = sb.pop();
  ASSERT_TRUE(s);
  // The two payloads come out as one sample, each behind its own start code.
  EXPECT_EQ(s->data.to_vector(), (V{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x41, 2}));
  // Packet 3 has no successor yet, so its unit is still open.
  EXPECT_FALSE(sb.pop());
}

TEST(SampleBuilder, CorruptUnitIsDroppedAndTheNextComesOut) {
  SampleBuilder sb(64, std::make_unique<H264Depacketizer>(), 90000);
  auto pkt = [](std::uint16_t seq, std::uint32_t ts, bool marker, V payload) {
    rtp::Packet p;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.header.marker = marker;
    p.payload = rtp::Payload(Bytes(std::move(payload)));
    return p;
  };
  sb.push(pkt(1, 100, true, {0x79, 0, 0}));  // STAP-B: not supported
  sb.push(pkt(2, 200, true, {0x41, 9}));
  // A single pop() must step over the refused unit and return the next one, not none.
  auto s = sb.pop();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->packet_timestamp, 200u);
  EXPECT_EQ(sb.corrupt_samples(), 1u);
}

TEST(SampleBuilder, RestartedSequenceIsFollowed) {
  std::vector<V> a_units, b_units;
  auto a = stream(5, a_units, 40000);
  // stream() also restarts the timestamps, so b repeats those of a as well as jumping back in
  // sequence.
  auto b = stream(5, b_units, 10000);  // 30000 behind: a new sender
  SampleBuilder sb(512, std::make_unique<H264Depacketizer>(), 90000);
  for (auto& p : a) sb.push(p);
  // Drained fully before the jump, so no packet of a is pending when b begins.
  EXPECT_EQ(drain(sb), a_units);
  for (auto& p : b) sb.push(p);
  EXPECT_EQ(drain(sb), b_units);
}

}  // namespace
}  // namespace tavro::webrtc::codec
