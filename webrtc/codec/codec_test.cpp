/*
 * Runs the H.264, AV1 and Opus payloaders and depacketisers against each other, and checks the
 * Packetizer that numbers and stamps payloader output. The round-trip tests build a frame from
 * synthetic units, cut it with a payloader, count the payloads and compare what the depacketiser
 * rebuilds with the expected bytes. Other tests read payload header bytes directly, compare the
 * start-code scan with a plain reference, or feed malformed and random input to the parsers.
 * Expected packet counts are worked out from the payload limit, so a change in header overhead or
 * in the aggregation rule moves them.
 */
#include <random>

#include <gtest/gtest.h>

#include "webrtc/codec/av1.h"
#include "webrtc/codec/h264.h"
#include "webrtc/codec/opus.h"
#include "webrtc/codec/payloader.h"

namespace tavro::webrtc::codec {
namespace {

using V = std::vector<std::uint8_t>;

// The filler bytes are all odd, hence never zero, so a unit also has no trailing zeros for
// split_annex_b() to trim. The size must be at least 1 because the header is written to v[0].
V nal(std::uint8_t header, std::size_t size, std::uint8_t seed = 1) {
  V v(size);
  v[0] = header;
  for (std::size_t i = 1; i < size; ++i) v[i] = std::uint8_t((i * 31 + seed) | 1);  // never 00 00 01
  return v;
}

// The depacketiser writes four-byte start codes, so the default form doubles as the expected
// output of a round trip; the short form is for input only.
V annex_b(const std::vector<V>& units, bool short_codes = false) {
  V out;
  for (const auto& u : units) {
    if (short_codes) out.insert(out.end(), {0, 0, 1});
    else out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Rebuilds one sample the way a receiver does: one reset, then the payloads in order into a shared
// buffer. contiguous() is needed because a payload may consist of a small head and a separate body
// slice.
V depacketize(Depacketizer& d, const std::vector<rtp::Payload>& payloads) {
  V out;
  d.reset();
  for (const auto& p : payloads) {
    auto r = d.unmarshal(p.contiguous().span(), out);
    EXPECT_TRUE(r) << r.error().message();
  }
  return out;
}

TEST(H264, RoundTripTable) {
  // A 1200-byte packet less the 12-byte fixed RTP header.
  constexpr std::size_t M = 1188;
  struct Case {
    const char* name;
    std::vector<V> units;
    // Worked from M = 1188. A fragment carries M - 2 = 1186 body bytes and the unit's own header
    // byte is not part of the body, so 2 * 1186 + 1 bytes make exactly two fragments and one byte
    // more makes three. An aggregate costs 1 byte plus 2 per unit: 1 + 2 + 590 + 2 + 593 = 1188
    // still fits. The 200'000-byte unit needs 169 fragments, plus one packet for the two parameter
    // sets.
    std::size_t packets;
  } cases[] = {
      {"one unit under the limit", {nal(0x41, M - 1)}, 1},
      {"one unit at the limit", {nal(0x41, M)}, 1},
      {"one unit over the limit", {nal(0x41, M + 1)}, 2},
      {"unit exactly two fragments", {nal(0x65, 2 * (M - 2) + 1)}, 2},
      {"unit just over two fragments", {nal(0x65, 2 * (M - 2) + 2)}, 3},
      {"keyframe with parameter sets", {nal(0x67, 12), nal(0x68, 4), nal(0x65, 200'000)}, 1 + (200'000 - 1 + M - 3) / (M - 2)},
      {"small units aggregate up to the limit", {nal(0x06, 500), nal(0x41, 500), nal(0x41, 500)}, 2},
      {"aggregate exactly at the limit", {nal(0x41, 590), nal(0x41, M - 1 - 2 - 590 - 2)}, 1},
      {"aggregate one byte over the limit", {nal(0x41, 590), nal(0x41, M - 1 - 2 - 590 - 1)}, 2},
      {"tiny delta frame", {nal(0x41, 20)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame(annex_b(c.units));
    H264Payloader pay;
    auto payloads = pay.payload(M, frame);
    EXPECT_EQ(payloads.size(), c.packets);
    for (const auto& p : payloads) EXPECT_LE(p.size(), M);
    H264Depacketizer dep;
    EXPECT_EQ(depacketize(dep, payloads), annex_b(c.units));
  }
}

TEST(H264, StapAAndFuAHeaders) {
  // The two small units share one packet. The large one has a body of 2999 bytes, cut as 1186 +
  // 1186 + 627, which gives four payloads in all.
  Bytes frame(annex_b({nal(0x67, 12), nal(0x68, 4), nal(0x65, 3000)}));
  H264Payloader pay;
  auto p = pay.payload(1188, frame);
  ASSERT_EQ(p.size(), 4u);
  // STAP-A with the highest NRI of its units, then each unit with a 16-bit size.
  EXPECT_EQ(p[0][0], 0x60 | 24);
  // The size is big-endian, so the high byte of 12 comes first.
  EXPECT_EQ(p[0][1], 0);
  EXPECT_EQ(p[0][2], 12);
  EXPECT_EQ(p[0][3], 0x67);
  EXPECT_EQ(p[0].size(), 1u + 2 + 12 + 2 + 4);
  // FU-A: indicator keeps F and NRI, header carries S/E and the unit type.
  EXPECT_EQ(p[1][0], 0x60 | 28);
  // 0x80 marks the first fragment and 0x40 the last; the middle one carries only the unit type 5.
  EXPECT_EQ(p[1][1], 0x80 | 5);
  EXPECT_EQ(p[2][1], 5);
  EXPECT_EQ(p[3][1], 0x40 | 5);
  // Fragments are slices of the frame itself: nothing is copied.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(p[i].body().owner_id(), frame.owner_id());
  // The first fragment's body starts at offset 29: start code, 12-byte unit, start code, 4-byte
  // unit, start code, and then the large unit's header byte, which travels in the FU-A header
  // instead.
  EXPECT_EQ(p[1].body().data(), frame.data() + 4 + 12 + 4 + 4 + 4 + 1);
}

TEST(H264, DelimitersFillerShortStartCodesAndTrailingZerosAreHandled) {
  V in = annex_b({nal(0x09, 2), nal(0x67, 10), nal(0x0C, 30), nal(0x41, 100)}, true);
  // The offset skips the three-byte start code and the two-byte delimiter, so the zeros land just
  // before the next start code.
  in.insert(in.begin() + 3 + 2, {0, 0});  // trailing zeros after the delimiter
  in.insert(in.end(), {0, 0, 0, 1});      // a start code with nothing after it
  H264Payloader pay;
  auto payloads = pay.payload(1188, Bytes(in));
  H264Depacketizer dep;
  // Types 9 and 12 are gone, and the short start codes of the input come back as four-byte ones.
  EXPECT_EQ(depacketize(dep, payloads), annex_b({nal(0x67, 10), nal(0x41, 100)}));
}

TEST(H264, SplitsAnnexBLikeTheEncoderWritesIt) {
  // 0xAA stands before the first start code and belongs to no unit. The zeros in front of the
  // second start code must not end up in the first unit.
  auto units = split_annex_b(Bytes(V{0xAA, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 0, 0, 1}));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].to_vector(), (V{0x67, 1}));
  EXPECT_EQ(units[1].to_vector(), (V{0x68, 2}));
  EXPECT_EQ(units[2].to_vector(), (V{0x65}));  // a start code with nothing after it ends nothing
  EXPECT_EQ(split_annex_b(Bytes(V{0x41, 5, 6})).size(), 1u);  // no start code: one unit
  EXPECT_TRUE(split_annex_b(Bytes(V{})).empty());
}

// The start-code scan skips ahead; on input dense with 00 and 01 bytes
// (start codes back to back, at the very ends, cut short) it must cut
// exactly where a byte-by-byte reading of the format does.
TEST(H264, SplitMatchesAByteByByteReadingOnDenseInput) {
  // The reference implementation: collect every start code first, then cut between neighbours. It
  // is kept simple on purpose and shares no code with split_annex_b(), otherwise both could be
  // wrong in the same way.
  auto plain = [](const V& d) {
    std::vector<V> units;
    std::vector<std::size_t> starts;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (std::size_t i = 0; i + 3 <= d.size(); ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i);
    if (starts.empty()) {
      if (!d.empty()) units.push_back(d);
      return units;
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t begin = starts[k] + 3, next = k + 1 < starts.size() ? starts[k + 1] : d.size();
      std::size_t end = next;
      while (end > begin && d[end - 1] == 0) --end;
      // Two adjacent start codes, or only zeros between them, yield no unit.
      if (end > begin) units.emplace_back(d.begin() + begin, d.begin() + end);
    }
    return units;
  };
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 299, which covers inputs too short for a 32-position step as well as
    // several steps followed by a tail.
    V d(rng() % 300);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);  // mostly 0, 1, 2
    std::vector<V> got;
    for (const auto& u : split_annex_b(Bytes(d))) got.push_back(u.to_vector());
    ASSERT_EQ(got, plain(d)) << "round " << round;
  }
}

TEST(H264, DepacketizerRefusesMalformedPayloads) {
  struct Case {
    const char* name;
    // Payloads are fed in order, since some cases are only wrong in context: a lone 0x7C 0x85
    // start fragment is valid, and a second one before the end fragment is not. In the first byte
    // the low five bits are the type: 0x7C is 28 (FU-A), 0x78 is 24 (STAP-A), 0x79 is 25 and 0x7D
    // is 29.
    std::vector<V> payloads;
  } cases[] = {
      {"empty", {{}}},
      {"fu-a middle without start", {{0x7C, 0x05, 1, 2}}},
      {"fu-a start twice", {{0x7C, 0x85, 1}, {0x7C, 0x85, 1}}},
      {"single unit inside fu-a", {{0x7C, 0x85, 1}, {0x41, 1}}},
      {"fu-a without data", {{0x7C, 0x85}}},
      {"stap-a size past payload", {{0x78, 0x00, 0x09, 0x67, 1}}},
      {"stap-a zero size", {{0x78, 0x00, 0x00}}},
      {"stap-a truncated size", {{0x78, 0x00, 0x02, 0x67, 1, 0x00}}},
      {"stap-b", {{0x79, 0, 0, 0, 2, 0x67, 1}}},
      {"fu-b", {{0x7D, 0x85, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    // A new depacketiser for each case, because an unfinished FU-A would carry over into the next
    // one.
    H264Depacketizer d;
    V out;
    bool failed = false;
    // The |= does not short-circuit, so later payloads are still read after a refusal. One refusal
    // anywhere in the sequence is enough.
    for (const auto& p : c.payloads) failed |= !d.unmarshal(p, out);
    EXPECT_TRUE(failed) << c.name;
  }
}

// ---- AV1 ----

V obu(std::uint8_t type, std::size_t size, bool with_size = true, std::optional<std::uint8_t> ext = {}) {
  V v;
  // The OBU header byte: type in bits 3 to 6, 0x04 for an extension byte, 0x02 for a size field.
  // Type 6 with a size field gives 0x32.
  v.push_back(std::uint8_t((type << 3) | (ext ? 0x04 : 0) | (with_size ? 0x02 : 0)));
  if (ext) v.push_back(*ext);
  if (with_size) {
    std::uint8_t len[8];
    v.insert(v.end(), len, len + write_leb128(size, len));
  }
  // The pattern depends on the type, so payloads of different OBU types differ and a mix-up shows
  // in the comparison.
  for (std::size_t i = 0; i < size; ++i) v.push_back(std::uint8_t(i * 7 + type));
  return v;
}

V cat(const std::vector<V>& parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Av1, RoundTripTable) {
  constexpr std::size_t M = 1188;
  // The temporal delimiter, padding and tile list appear in inputs but not in expected outputs;
  // the sequence header is kept.
  const V td = obu(2, 0), seq = obu(1, 12), pad = obu(15, 7), tiles = obu(8, 5);
  struct Case {
    const char* name;
    V in;
    V expect;
    // At the limit, one aggregation header byte, one OBU header byte and M - 2 payload bytes make
    // exactly M, as a lone element needs no length. With two OBUs only the first has a length: 1 +
    // 1 + 101 + (M - 103) = M.
    std::size_t packets;
    // Whether the first packet must have the N bit (0x08), which announces a new coded video
    // sequence. It is expected exactly in the cases whose input holds a sequence header.
    bool n_bit;
  } cases[] = {
      {"keyframe: sequence header aggregated, frame fragmented", cat({td, seq, obu(6, 5000)}),
       cat({seq, obu(6, 5000)}), 5, true},
      {"delta frame fits one packet", cat({td, obu(6, 800)}), obu(6, 800), 1, false},
      {"frame at the limit", cat({td, obu(6, M - 2)}), obu(6, M - 2), 1, false},
      {"frame one over the limit", cat({td, obu(6, M - 1)}), obu(6, M - 1), 2, false},
      {"two OBUs exactly filling a packet", cat({obu(3, 100), obu(6, M - 104)}),
       cat({obu(3, 100), obu(6, M - 104)}), 1, false},
      {"two OBUs one byte over a packet", cat({obu(3, 100), obu(6, M - 103)}),
       cat({obu(3, 100), obu(6, M - 103)}), 2, false},
      {"four small OBUs use W=0", cat({obu(3, 10), obu(4, 20), obu(4, 30), obu(4, 40)}),
       cat({obu(3, 10), obu(4, 20), obu(4, 30), obu(4, 40)}), 1, false},
      {"extension byte kept", cat({td, obu(6, 3000, true, 0x28)}), obu(6, 3000, true, 0x28), 3, false},
      {"padding and tile list dropped", cat({td, obu(6, 100), pad, tiles}), obu(6, 100), 1, false},
      {"last OBU without size field", cat({td, seq, obu(6, 2000, false)}), cat({seq, obu(6, 2000)}), 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame(c.in);
    Av1Payloader pay;
    auto payloads = pay.payload(M, frame);
    EXPECT_EQ(payloads.size(), c.packets);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), M);
      EXPECT_EQ(bool(payloads[i][0] & 0x08), c.n_bit && i == 0);
    }
    Av1Depacketizer dep;
    // The expected OBUs have size fields even where the input OBU had none, because the
    // depacketiser writes them back.
    EXPECT_EQ(depacketize(dep, payloads), c.expect);
  }
}

TEST(Av1, FragmentsCarryZAndYAndComeFromTheFrame) {
  // Without its size field the frame OBU is 3001 bytes. Each payload has 1187 bytes left after the
  // aggregation header, so it is cut as 1187 + 1187 + 627.
  Bytes frame(cat({obu(2, 0), obu(6, 3000)}));
  Av1Payloader pay;
  auto p = pay.payload(1188, frame);
  ASSERT_EQ(p.size(), 3u);
  // The mask keeps Z (0x80, continues a fragment), Y (0x40, leaves one open) and the two W bits
  // (0x30, the element count).
  EXPECT_EQ(p[0][0] & 0xF0, 0x40 | 0x10);  // Y, W=1
  EXPECT_EQ(p[1][0] & 0xF0, 0x80 | 0x40 | 0x10);
  EXPECT_EQ(p[2][0] & 0xF0, 0x80 | 0x10);
  EXPECT_EQ(p[0][1], 6 << 3);  // size field cleared
  for (const auto& x : p) EXPECT_EQ(x.body().owner_id(), frame.owner_id());
}

// Chromium, without the dependency descriptor, takes a packet that neither
// continues nor leaves open an OBU fragment as a frame of its own, and drops
// a temporal unit made of two such frames: inside a temporal unit every
// packet after the first continues a fragment and every one before the last
// leaves one open.
TEST(Av1, EveryCutFallsInsideAnElement) {
  const V seq = obu(1, 12), td = obu(2, 0);
  struct Case {
    const char* name;
    V in;
    std::size_t max;
  } cases[] = {
      {"keyframe", cat({td, seq, obu(6, 60000)}), 1188},
      {"keyframe, header first alone would fit exactly", cat({td, obu(1, 1185), obu(6, 5000)}), 1188},
      {"OBUs ending exactly at the packet's end", cat({obu(3, 100), obu(6, 1188 - 104), obu(6, 700)}), 1188},
      {"many small OBUs", cat({obu(3, 10), obu(4, 20), obu(4, 30), obu(4, 40), obu(4, 50), obu(6, 3000)}), 1188},
      {"empty OBUs between", cat({seq, obu(3, 0), obu(3, 0), obu(6, 2000), obu(3, 0)}), 1188},
      {"tiny packets", cat({seq, obu(3, 5), obu(6, 300)}), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payloads = Av1Payloader().payload(c.max, Bytes(c.in));
    ASSERT_FALSE(payloads.empty());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(payloads[i].size(), c.max);
      EXPECT_EQ(bool(payloads[i][0] & 0x80), i > 0) << "Z";
      EXPECT_EQ(bool(payloads[i][0] & 0x40), i + 1 < payloads.size()) << "Y";
    }
    V want;
    // The expected bytes are derived from the input: each OBU except the temporal delimiter is
    // written again with a size field.
    const auto obus = parse_obus(Bytes(c.in));
    ASSERT_TRUE(obus);
    for (const auto& o : *obus) {
      if (o.type == 2) continue;
      auto with_size = obu(o.type, o.payload.size());
      // The payload is the last part of an OBU, so copying to the end minus its length leaves the
      // new header and size field intact.
      std::copy(o.payload.begin(), o.payload.end(), with_size.end() - o.payload.size());
      want.insert(want.end(), with_size.begin(), with_size.end());
    }
    Av1Depacketizer dep;
    EXPECT_EQ(depacketize(dep, payloads), want);
  }
}

TEST(Av1, DepacketizerRefusesMalformedPayloads) {
  struct Case {
    const char* name;
    // The first byte is the aggregation header. 0x90 sets Z with nothing to continue, and 0x50
    // sets Y so that the following 0x10, without Z, breaks off an open fragment. In the case of
    // the lying size field, 0x32 announces 5 payload bytes where 1 follows.
    std::vector<V> payloads;
  } cases[] = {
      {"no elements", {{0x10}}},
      {"continuation without start", {{0x90, 0x30, 1}}},
      {"length past payload", {{0x00, 0x05, 0x30, 1}}},
      {"unfinished fragment then new element", {{0x50, 0x30, 1}, {0x10, 0x30, 1}}},
      {"size field that lies", {{0x10, 0x32, 0x05, 1}}},
      {"zero-length element", {{0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    Av1Depacketizer d;
    V out;
    bool failed = false;
    for (const auto& p : c.payloads) failed |= !d.unmarshal(p, out);
    EXPECT_TRUE(failed) << c.name;
  }
}

TEST(Opus, OnePacketPerFrameUnchanged) {
  Bytes frame(V(1300, 7));  // larger than a packet: Opus cannot be split
  OpusPayloader pay;
  auto p = pay.payload(1188, frame);
  ASSERT_EQ(p.size(), 1u);
  // The same address shows that the payload refers to the frame's buffer and is no copy.
  EXPECT_EQ(p[0].body().data(), frame.data());
  EXPECT_TRUE(pay.payload(1188, Bytes()).empty());
  OpusDepacketizer dep;
  EXPECT_EQ(depacketize(dep, p), frame.to_vector());
}

TEST(Packetizer, HeadersTimestampsAndSkippedSamples) {
  // Starting at 65534 makes the sequence number wrap within the first frame: 65534, 65535, 0. The
  // odd spelling of the MIME type checks that case is ignored.
  Packetizer pk(1200, 102, 0xABCD, payloader_for("VIDEO/h264"), new_fixed_sequencer(65534), 90000);
  // The constructor picks a random timestamp, so the test sets a known one.
  pk.set_timestamp(1000);
  auto a = pk.packetize(Bytes(annex_b({nal(0x65, 3000)})), 3000);
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].header.payload_type, 102);
    EXPECT_EQ(a[i].header.ssrc, 0xABCDu);
    EXPECT_EQ(a[i].header.timestamp, 1000u);
    EXPECT_EQ(a[i].header.marker, i == 2);
    EXPECT_LE(a[i].marshal_size(), 1200u);
  }
  EXPECT_EQ(a[0].header.sequence_number, 65534);
  EXPECT_EQ(a[2].header.sequence_number, 0);
  pk.skip_samples(1500);
  // Zero samples leave the timestamp at 5500 after this frame, which the check further down relies
  // on.
  auto b = pk.packetize(Bytes(annex_b({nal(0x41, 10)})), 0);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].header.timestamp, 1000u + 3000 + 1500);
  EXPECT_EQ(b[0].header.sequence_number, 1);
  // An empty frame returns before the timestamp moves, so the 100 samples are not added.
  EXPECT_TRUE(pk.packetize(Bytes(), 100).empty());
  EXPECT_EQ(pk.timestamp(), 1000u + 4500);
  EXPECT_FALSE(payloader_for("video/H265"));
  EXPECT_TRUE(payloader_for("video/av1"));
  EXPECT_TRUE(depacketizer_for("audio/OPUS"));
}

}  // namespace
}  // namespace tavro::webrtc::codec

namespace tavro::webrtc::codec {
namespace {

// Nothing is asserted: the test fails only if a call crashes, throws or never returns.
TEST(Depacketizers, RandomPayloadsAreReadSafely) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> v(rng() % 40);
    for (auto& b : v) b = std::uint8_t(rng());
    H264Depacketizer h;
    Av1Depacketizer a;
    std::vector<std::uint8_t> out;
    (void)h.unmarshal(v, out);
    (void)a.unmarshal(v, out);
    (void)h.is_partition_head(v);
    (void)a.is_partition_head(v);
    (void)parse_obus(Bytes(v));
    // The limits drawn for the payloaders run from 1 to 50 and so include values too small to hold
    // a fragment.
    Av1Payloader ap;
    H264Payloader hp;
    (void)ap.payload(1 + rng() % 50, Bytes(v));
    (void)hp.payload(1 + rng() % 50, Bytes(v));
  }
}

}  // namespace
}  // namespace tavro::webrtc::codec
