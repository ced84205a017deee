/*
 * Checks the RTCP reader and writer from both ends: packets built in memory are written and parsed
 * back, and hand-written bytes are parsed and compared field by field. parse_compound and marshal
 * return results that may hold an error, so a test either asserts success before it uses the value
 * or expects the failure. Other tests cover the rounding of the REMB bitrate, the packing of lost
 * sequence numbers into NACK pairs, and random damage to valid input.
 */
#include "webrtc/rtp/rtcp.h"

#include <random>

#include <gtest/gtest.h>

namespace tavro::webrtc::rtcp {
namespace {

using V = std::vector<std::uint8_t>;

ReceptionReport report(std::uint32_t ssrc, std::uint8_t fraction, std::int32_t lost) {
  return {ssrc, fraction, lost, 0x00011234, 77, 0xAABBCCDD, 65536};
}

TEST(Rtcp, EveryPacketTypeRoundTripsInOneCompound) {
  TransportLayerCc cc;
  cc.sender_ssrc = 1;
  cc.media_ssrc = 2;
  // With 32 statuses the feedback covers 65530 to 65535 and then 0 to 25, so the range wraps. The
  // negative reference time checks that the sign survives.
  cc.base_sequence_number = 65530;
  cc.reference_time = -5;
  cc.fb_pkt_count = 9;
  using S = TwccStatus;
  // A long run, a mixed stretch with a large delta, a mixed small-only stretch.
  cc.statuses.assign(20, S::SmallDelta);
  for (S s : {S::NotReceived, S::LargeDelta, S::SmallDelta, S::NotReceived, S::SmallDelta, S::SmallDelta,
              S::NotReceived, S::SmallDelta, S::NotReceived, S::SmallDelta, S::SmallDelta, S::NotReceived})
    cc.statuses.push_back(s);
  // Each received packet needs one delta, in status order, and NotReceived gets none. Small deltas
  // must stay within 0 to 255; -1234 needs the signed 16-bit form of a large one.
  for (auto s : cc.statuses)
    if (s == S::SmallDelta) cc.recv_deltas.push_back(int(cc.recv_deltas.size() * 7 % 256));
    else if (s == S::LargeDelta) cc.recv_deltas.push_back(-1234);

  // The packets are compared with ==, so the REMB rate must survive exactly: 2,500,000 is 156250
  // times 16, and 156250 fits in the 18-bit mantissa. The values -3 and 0x7FFFFF test the signed
  // 24-bit loss count, and "shutting down" with its length byte takes 14 bytes, which forces
  // padding to 16.
  std::vector<Packet> in = {
      SenderReport{0x11111111, 0xE0000000'80000000ull, 90000, 10, 12000, {report(5, 40, -3)}, {}},
      ReceiverReport{0x22222222, {report(5, 5, 100), report(6, 40, 0x7FFFFF), report(7, 12, 0)}, {1, 2, 3, 4}},
      SourceDescription{{{0x22222222, {{SdesType::Cname, "abc"}}}, {0x33, {{SdesType::Cname, "x"}, {SdesType::Tool, "tavro"}}}}},
      Goodbye{{1, 2}, "shutting down"},
      TransportLayerNack{3, 4, {{100, 0x8001}, {200, 0}}},
      PictureLossIndication{0, 0xCAFEBABE},
      FullIntraRequest{3, 0, {{0xCAFEBABE, 7}, {9, 8}}},
      ReceiverEstimatedMaximumBitrate{3, 2'500'000, {0xCAFEBABE, 1}},
      cc,
      RawPacket{204, 2, {'n', 'a', 'm', 'e', 1, 2, 3, 4}},
  };
  auto wire = marshal(in);
  ASSERT_TRUE(wire) << wire.error().message();
  EXPECT_EQ(wire->size() % 4, 0u);
  EXPECT_EQ(wire->size(), marshal_size(in));
  auto out = parse_compound(*wire);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ((*out)[i], in[i]) << "packet " << i;
}

TEST(Rtcp, ReadsAReceiverReportWithPliAsChromiumSendsThem) {
  // The length field counts 32-bit words minus one: 7 stands for 32 bytes, which is the header,
  // the sender SSRC and one 24-byte report.
  V wire = {
      0x81, 0xC9, 0x00, 0x07,  // RR, 1 report, length 7
      0x00, 0x00, 0x00, 0x01,  // sender ssrc
      0x12, 0x34, 0x56, 0x78,  // source
      0x28, 0xFF, 0xFF, 0xFE,  // fraction 40, cumulative lost -2
      0x00, 0x01, 0x00, 0x10,  // extended highest seq
      0x00, 0x00, 0x00, 0x20,  // jitter
      0x00, 0x00, 0x00, 0x00,  // lsr
      0x00, 0x00, 0x00, 0x00,  // dlsr
      0x81, 0xCE, 0x00, 0x02,  // PSFB fmt 1 (PLI), length 2
      0x00, 0x00, 0x00, 0x01,
      0x12, 0x34, 0x56, 0x78,
  };
  auto out = parse_compound(wire);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  auto& rr = std::get<ReceiverReport>((*out)[0]);
  EXPECT_EQ(rr.reports.at(0).fraction_lost, 40);
  EXPECT_EQ(rr.reports.at(0).total_lost, -2);
  EXPECT_EQ(rr.reports.at(0).last_sequence_number, 0x10010u);
  EXPECT_EQ(std::get<PictureLossIndication>((*out)[1]).media_ssrc, 0x12345678u);
  // The destination is the SSRC a packet is about, the report's source or the PLI's media SSRC,
  // and not the sender SSRC 1.
  EXPECT_EQ(destination_ssrcs((*out)[0]), std::vector<std::uint32_t>{0x12345678});
  EXPECT_EQ(destination_ssrcs((*out)[1]), std::vector<std::uint32_t>{0x12345678});
}

TEST(Rtcp, TransportFeedbackDecodesEveryChunkKind) {
  // The four chunks describe 3 + 14 + 7 + 1 = 25 packets, matching the count in the header. Six
  // one-byte deltas and one two-byte delta follow, so the packet ends at 36 bytes, or 9 words,
  // without padding.
  V w = {
      0x8F, 0xCD, 0x00, 0x08,  // RTPFB fmt 15, length 8
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
      0x00, 0x0A, 0x00, 0x19,  // base seq 10, 25 packets
      0xFF, 0xFF, 0xFE, 0x03,  // reference time -2, fb count 3
      0x20, 0x03,              // run of 3 small
      0xA0, 0x01,              // one-bit vector: 14 symbols, 1st and 14th received
      0xD8, 0x00,              // two-bit vector: small, large, then not received
      0x00, 0x01,              // run of 1 not received
      0x01, 0x02, 0x03,        // three small deltas
      0x04, 0x05,              // two small deltas (one-bit vector)
      0x06,                    // small delta
      0xFF, 0x38,              // large delta -200
  };
  auto out = parse_compound(w);
  ASSERT_TRUE(out) << out.error().message();
  auto& cc = std::get<TransportLayerCc>(out->at(0));
  EXPECT_EQ(cc.base_sequence_number, 10);
  EXPECT_EQ(cc.reference_time, -2);
  EXPECT_EQ(cc.fb_pkt_count, 3);
  ASSERT_EQ(cc.statuses.size(), 25u);
  using S = TwccStatus;
  EXPECT_EQ(cc.statuses[0], S::SmallDelta);
  EXPECT_EQ(cc.statuses[3], S::SmallDelta);
  EXPECT_EQ(cc.statuses[4], S::NotReceived);
  EXPECT_EQ(cc.statuses[16], S::SmallDelta);
  EXPECT_EQ(cc.statuses[17], S::SmallDelta);
  EXPECT_EQ(cc.statuses[18], S::LargeDelta);
  EXPECT_EQ(cc.statuses[19], S::NotReceived);
  EXPECT_EQ(cc.statuses[24], S::NotReceived);
  EXPECT_EQ(cc.recv_deltas, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, -200}));
}

TEST(Rtcp, MalformedCompoundsAreRefused) {
  auto rr = *marshal(Packet{ReceiverReport{1, {report(2, 3, 4)}, {}}});
  // In "report count past length", 0x82 claims two reports, which need 56 bytes, while the length
  // field still says 32. In "twcc deltas past end", the chunk 0x4002 is a run of two large deltas,
  // which need 4 bytes where 2 are left.
  struct Case {
    const char* name;
    V bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", {0x80, 0xC9}},
      {"version 1", [&] { V v = rr; v[0] = 0x41; return v; }()},
      {"length past end", [&] { V v = rr; v[3] = 0x08; return v; }()},
      {"truncated second packet", [&] { V v = rr; v.insert(v.end(), rr.begin(), rr.begin() + 8); return v; }()},
      {"report count past length", [&] { V v = rr; v[0] = 0x82; return v; }()},
      {"type outside RTCP range", {0x80, 0xBF, 0x00, 0x00}},
      {"padding count zero", {0xA0, 0xCC, 0x00, 0x01, 0, 0, 0, 0}},
      {"padding past packet", {0xA0, 0xCC, 0x00, 0x01, 0, 0, 0, 9}},
      {"sdes without end item", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 2, 'a', 'b'}},
      {"sdes item past packet", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"bye reason past packet", {0x81, 0xCB, 0x00, 0x02, 0, 0, 0, 1, 9, 'a', 'b', 'c'}},
      {"bye count past packet", {0x83, 0xCB, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"pli with body", {0x81, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"feedback without ssrcs", {0x81, 0xCE, 0x00, 0x01, 0, 0, 0, 1}},
      {"nack without entries", {0x81, 0xCD, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"fir half entry", {0x84, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
      {"remb count mismatch",
       {0x8F, 0xCE, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0, 0, 1, 0, 0, 0, 5}},
      {"twcc chunks past end", {0x8F, 0xCD, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"twcc reserved status", {0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x01, 0, 0}},
      {"twcc deltas past end", {0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0x40, 0x02, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_compound(c.bytes)) << c.name;
}

TEST(Rtcp, UnknownFeedbackAndAppPacketsAreKeptRaw) {
  V wire = {0x85, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4};  // PSFB fmt 5
  auto out = parse_compound(wire);
  ASSERT_TRUE(out);
  auto& raw = std::get<RawPacket>(out->at(0));
  EXPECT_EQ(raw.type, 206);
  EXPECT_EQ(raw.count, 5);
  EXPECT_EQ(*marshal(out->at(0)), wire);
}

TEST(Rtcp, RembBitrateKeepsEighteenBitsOfPrecision) {
  for (float rate : {0.f, 1.f, 262143.f, 262144.f, 1.5e6f, 8927168.f, 4.2e9f, 1e15f}) {
    auto out = parse_compound(*marshal(Packet{ReceiverEstimatedMaximumBitrate{1, rate, {2}}}));
    ASSERT_TRUE(out);
    float got = std::get<ReceiverEstimatedMaximumBitrate>(out->at(0)).bitrate;
    // The written rate must round down. Dropping the low bits of a mantissa of at least 2^17 loses
    // less than one part in 2^17, which sets the lower bound. For rate 0 both bounds are 0, so the
    // result must be exact.
    EXPECT_LE(got, rate);
    EXPECT_GE(got, rate * (1 - 1.0 / (1 << 17))) << rate;
  }
}

TEST(Rtcp, WritingInvalidPacketsFails) {
  EXPECT_FALSE(marshal(Packet{TransportLayerNack{1, 2, {}}}));
  // The report count is a five-bit field, so 31 is the maximum. The reason of a BYE has a one-byte
  // length, so 256 characters are one too many.
  EXPECT_FALSE(marshal(Packet{ReceiverReport{1, std::vector<ReceptionReport>(32), {}}}));
  EXPECT_FALSE(marshal(Packet{Goodbye{{}, std::string(256, 'x')}}));
  TransportLayerCc cc;
  cc.statuses = {TwccStatus::SmallDelta};
  // 300 exceeds the one byte of a small delta. The empty list after it leaves a received status
  // without a delta, which must fail as well.
  cc.recv_deltas = {300};
  EXPECT_FALSE(marshal(Packet{cc}));
  cc.recv_deltas = {};
  EXPECT_FALSE(marshal(Packet{cc}));
}

// A pair holds one packet id and a 16-bit mask for the 16 numbers after it. Counted from 65534
// modulo 65536, 14 is 16 steps on and takes the last bit; 15 is 17 steps on and opens a new pair,
// and 40 is 25 past that.
TEST(Rtcp, NackPairsPackSequenceNumbersAcrossWrapAround) {
  std::vector<std::uint16_t> seqs = {65534, 65535, 0, 14, 15, 40};
  auto pairs = nack_pairs_from_sequence_numbers(seqs);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].packet_id, 65534);
  EXPECT_EQ(pairs[0].packet_list(), (std::vector<std::uint16_t>{65534, 65535, 0, 14}));
  EXPECT_EQ(pairs[1].packet_list(), (std::vector<std::uint16_t>{15}));
  EXPECT_EQ(pairs[2].packet_list(), (std::vector<std::uint16_t>{40}));
}

}  // namespace
}  // namespace tavro::webrtc::rtcp

namespace tavro::webrtc::rtcp {
namespace {

// Mutated valid compounds and random bytes: parsing either fails or gives
// packets that write back out; it never reads outside the input (run under
// the sanitizers).
TEST(Rtcp, MutatedInputIsReadSafely) {
  TransportLayerCc cc{1, 2, 3, 4, 5, {TwccStatus::SmallDelta, TwccStatus::LargeDelta}, {1, 1000}};
  std::vector<Packet> in = {ReceiverReport{1, {{2, 3, 4, 5, 6, 7, 8}}, {}},
                            SourceDescription{{{1, {{SdesType::Cname, "cname"}}}}},
                            Goodbye{{1}, "bye"},
                            TransportLayerNack{1, 2, {{3, 4}}},
                            ReceiverEstimatedMaximumBitrate{1, 1e6f, {2, 3}},
                            cc};
  auto seed = *marshal(in);
  // The fixed seed makes each run draw the same numbers, so a failure can be repeated.
  std::mt19937 rng(1);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> v = seed;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) v[rng() % v.size()] = std::uint8_t(rng());
    if (rng() % 4 == 0) v.resize(rng() % v.size());
    // Refusing the input is a valid outcome. If it parses, each packet is written again; an error
    // from marshal does not fail the test.
    if (auto out = parse_compound(v)) {
      for (auto& p : *out) (void)marshal(p);
    }
  }
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::uint8_t> v(rng() % 64);
    for (auto& b : v) b = std::uint8_t(rng());
    // Sets the top two bits to version 2 and keeps the lower six, so 0x41 becomes 0x81. Unforced,
    // about one buffer in four would carry that version.
    if (!v.empty()) v[0] = std::uint8_t(0x80 | (v[0] & 0x3F));
    (void)parse_compound(v);
  }
}

}  // namespace
}  // namespace tavro::webrtc::rtcp
