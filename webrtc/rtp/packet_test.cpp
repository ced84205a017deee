/*
 * Tests RTP parsing and writing against hand-built bytes, then sequence arithmetic, the RTP/RTCP
 * split and randomly damaged packets. Most packet cases build a header or a wire image, pass it
 * through Packet::parse or marshal, and compare fields or bytes. The damaged packets start from a
 * valid one and use a fixed random seed, so a failing round can be repeated.
 */
#include "webrtc/rtp/packet.h"

#include <random>

#include <gtest/gtest.h>

namespace tavro::webrtc::rtp {
namespace {

using V = std::vector<std::uint8_t>;

Bytes B(V v) { return Bytes(std::move(v)); }

TEST(RtpPacket, ParsesEveryHeaderFieldAndRoundTrips) {
  V wire = {
      0xB1, 0xE0, 0x12, 0x34,  // V=2 P=1 X=1 CC=1, M=1 PT=96, seq 0x1234
      0xDE, 0xAD, 0xBE, 0xEF,  // timestamp
      0x01, 0x02, 0x03, 0x04,  // ssrc
      0x0A, 0x0B, 0x0C, 0x0D,  // csrc
      0xBE, 0xDE, 0x00, 0x02,  // one-byte extensions, 2 words
      0x10, 0xAA,              // id 1, 1 byte
      0x21, 0xBB, 0xCC,        // id 2, 2 bytes
      0x00, 0x00, 0x00,        // padding to the word
      0x98, 0x76, 0x54,        // payload
      0x00, 0x00, 0x03,        // 3 bytes of padding
  };
  auto p = Packet::parse(B(wire));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 96);
  EXPECT_EQ(p->header.sequence_number, 0x1234);
  EXPECT_EQ(p->header.timestamp, 0xDEADBEEF);
  EXPECT_EQ(p->header.ssrc, 0x01020304u);
  EXPECT_EQ(p->header.csrc, std::vector<std::uint32_t>{0x0A0B0C0D});
  EXPECT_EQ(p->header.extension_profile, kOneByteProfile);
  ASSERT_EQ(p->header.extensions.size(), 2u);
  EXPECT_EQ(V(p->header.get_extension(2)->begin(), p->header.get_extension(2)->end()), (V{0xBB, 0xCC}));
  EXPECT_FALSE(p->header.get_extension(3));
  EXPECT_EQ(p->payload.body().to_vector(), (V{0x98, 0x76, 0x54}));
  EXPECT_EQ(p->padding_size, 3);
  // The elements take 5 bytes and are filled to 8, and the padding is written as 0, 0, 3, so the
  // output matches the input byte for byte.
  EXPECT_EQ(p->marshal(), wire);
}

TEST(RtpPacket, PayloadIsASliceOfTheDatagram) {
  Bytes d = B({0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9});
  auto p = Packet::parse(d);
  ASSERT_TRUE(p);
  // Equal addresses, 12 bytes in, show that the payload was not copied; the shared owner shows
  // that it refers to the same buffer.
  EXPECT_EQ(p->payload.body().data(), d.data() + 12);
  EXPECT_EQ(p->payload.body().owner_id(), d.owner_id());
}

TEST(RtpPacket, TwoByteExtensionsRoundTrip) {
  Header h;
  h.payload_type = 111;
  h.sequence_number = 7;
  // The first element fixes the two-byte profile, which is why the empty one after it is accepted.
  ASSERT_TRUE(h.set_extension(20, V(20, 0x55)));  // id above 14: two-byte form
  ASSERT_TRUE(h.set_extension(3, V{}));            // empty allowed in the two-byte form
  Packet p{h, Payload(B({1, 2, 3})), 0};
  auto wire = p.marshal();
  auto q = Packet::parse(B(wire));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->header.extension_profile, kTwoByteProfile);
  EXPECT_EQ(q->header.extensions, h.extensions);
  EXPECT_EQ(q->payload.body().to_vector(), (V{1, 2, 3}));
}

TEST(RtpPacket, SetExtensionKeepsTheProfileItStartedWith) {
  Header h;
  ASSERT_TRUE(h.set_extension(5, V{1, 2}));
  EXPECT_EQ(h.extension_profile, kOneByteProfile);
  EXPECT_FALSE(h.set_extension(15, V{1}));      // id 15 is not a one-byte id
  EXPECT_FALSE(h.set_extension(6, V(17, 0)));   // 17 bytes do not fit
  ASSERT_TRUE(h.set_extension(5, V{9}));        // replaces
  EXPECT_EQ(h.extensions.size(), 1u);
  EXPECT_EQ(h.extensions[0].payload, V{9});
  h.remove_extension(5);
  EXPECT_FALSE(h.extension);
  // The removal left no elements, so the profile is chosen again, but id 0 fits neither form.
  EXPECT_FALSE(h.set_extension(0, V{1}));
}

TEST(RtpPacket, HeadAndBodyAreWrittenBackToBack) {
  Bytes frame = B({10, 11, 12, 13, 14, 15});
  std::uint8_t head[] = {0x7C, 0x85};
  Packet p;
  p.header.sequence_number = 1;
  p.payload = Payload(head, frame.slice(2, 3));
  EXPECT_EQ(p.payload.size(), 5u);
  auto wire = p.marshal();
  // 12 header bytes, 2 of head and 3 of body. The slice starts at offset 2 of the frame, so it
  // holds 12, 13 and 14.
  ASSERT_EQ(wire.size(), 17u);
  EXPECT_EQ(V(wire.begin() + 12, wire.end()), (V{0x7C, 0x85, 12, 13, 14}));
  EXPECT_EQ(p.payload.contiguous().to_vector(), (V{0x7C, 0x85, 12, 13, 14}));
}

// Each case breaks one length or value rule on top of a valid 12-byte header. For example, 0x82
// announces two CSRCs (8 bytes) with 4 present, 0x13 announces a 4-byte element with 3 bytes left
// in its block, and a padding count of 3 exceeds the 2 bytes after the header.
TEST(RtpPacket, MalformedPacketsAreRefused) {
  const V base = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  struct Case {
    const char* name;
    V bytes;
  } cases[] = {
      {"empty", {}},
      {"short", V(base.begin(), base.begin() + 11)},
      {"version 1", [&] { V v = base; v[0] = 0x40; return v; }()},
      {"csrc past end", [&] { V v = base; v[0] = 0x82; v.insert(v.end(), {0, 0, 0, 1}); return v; }()},
      {"extension header past end", [&] { V v = base; v[0] = 0x90; v.insert(v.end(), {0xBE, 0xDE}); return v; }()},
      {"extension past end", [&] { V v = base; v[0] = 0x90; v.insert(v.end(), {0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}); return v; }()},
      {"element past block", [&] { V v = base; v[0] = 0x90; v.insert(v.end(), {0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}); return v; }()},
      {"two-byte element past block", [&] { V v = base; v[0] = 0x90; v.insert(v.end(), {0x10, 0x00, 0, 1, 0x01, 9, 0, 0}); return v; }()},
      {"padding without payload", [&] { V v = base; v[0] = 0xA0; return v; }()},
      {"padding count zero", [&] { V v = base; v[0] = 0xA0; v.insert(v.end(), {1, 0}); return v; }()},
      {"padding past payload", [&] { V v = base; v[0] = 0xA0; v.insert(v.end(), {1, 3}); return v; }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(Packet::parse(B(c.bytes))) << c.name;
}

TEST(RtpPacket, MarshalIntoTooSmallBufferFails) {
  Packet p;
  p.payload = Payload(B({1, 2, 3}));
  // One byte short: the packet needs 12 + 3 = 15.
  std::vector<std::uint8_t> buf(14);
  EXPECT_FALSE(p.marshal_to(buf));
}

TEST(RtpSequence, NewerAndUnwrapAcrossWrapAround) {
  // The difference is taken modulo 65536: 1 - 65535 gives 2, which is below 0x8000, so 1 is newer.
  EXPECT_TRUE(seq_newer(1, 65535));
  EXPECT_FALSE(seq_newer(65535, 1));
  EXPECT_FALSE(seq_newer(5, 5));
  EXPECT_EQ(seq_diff(2, 65534), 4);
  SeqUnwrapper u;
  EXPECT_EQ(u.unwrap(65534), 65534);
  EXPECT_EQ(u.unwrap(65535), 65535);
  // The step from 65535 to 1 is +2, so the count goes on to 65537 instead of falling back.
  EXPECT_EQ(u.unwrap(1), 65537);
  EXPECT_EQ(u.unwrap(65533), 65533);  // late packet from before the wrap
  // The late packet moved the reference back to 65533; from there 3 is 6 ahead, giving 65539.
  EXPECT_EQ(u.unwrap(3), 65539);
}

TEST(RtpDemux, RtcpIsToldFromRtpByTheSecondByte) {
  EXPECT_TRUE(is_rtcp(V{0x80, 200}));
  EXPECT_TRUE(is_rtcp(V{0x81, 206}));
  EXPECT_FALSE(is_rtcp(V{0x80, 0x60}));
  // 0x80 | 96 is 224, just above the RTCP range. With the marker set, payload types 64 to 95 would
  // fall inside it.
  EXPECT_FALSE(is_rtcp(V{0x80, 0xE0}));  // marker + PT 96
  EXPECT_FALSE(is_rtcp(V{0x80}));
}

}  // namespace
}  // namespace tavro::webrtc::rtp

namespace tavro::webrtc::rtp {
namespace {

TEST(RtpPacket, MutatedInputIsReadSafely) {
  Header h;
  h.csrc = {1, 2};
  ASSERT_TRUE(h.set_extension(1, std::vector<std::uint8_t>{1, 2, 3}));
  Packet p{h, Payload(Bytes(std::vector<std::uint8_t>(40, 9))), 4};
  // The seed is 72 bytes: 12 fixed, 8 of CSRCs, 8 of extension, 40 of payload and 4 of padding.
  auto seed = p.marshal();
  std::mt19937 rng(2);
  for (int round = 0; round < 20000; ++round) {
    auto v = seed;
    for (int i = 0; i < 3; ++i) v[rng() % v.size()] = std::uint8_t(rng());
    // About a quarter of the rounds also cut the packet to 0 to 71 bytes. This follows the byte
    // changes because those need a non-empty vector.
    if (rng() % 4 == 0) v.resize(rng() % v.size());
    // A damaged packet may be refused or accepted, so neither result is asserted. Accepted ones
    // are written again to run marshal on unusual headers too.
    if (auto q = Packet::parse(Bytes(v))) (void)q->marshal();
  }
}

}  // namespace
}  // namespace tavro::webrtc::rtp
