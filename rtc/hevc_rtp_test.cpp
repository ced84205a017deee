/*
 * Feeds hand-made Annex-B access units to packetize_hevc and compares the payload bytes and
 * markers that come out. Small helpers build NAL units, join them with start codes and flatten a
 * payload for comparison. One table covers where units are split, another how long units are
 * fragmented and rebuilt, and a last test follows the marker across units.
 */
#include "rtc/hevc_rtp.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::rtc::hevc_rtp {
namespace {

using Vec = std::vector<std::uint8_t>;

base::Bytes bytes(const Vec& v) { return base::Bytes(v); }

Vec contents(const HevcPayload& p) {
  Vec out(p.payload.size());
  p.payload.copy_to(out.data());
  return out;
}

// A NAL unit of `len` bytes with the given type (TID 1) and a counting body.
Vec nal(std::uint8_t type, std::size_t len) {
  // `len` must be at least 1, because the type byte is written unconditionally.
  Vec v(len);
  v[0] = static_cast<std::uint8_t>(type << 1);
  if (len > 1) v[1] = 1;
  // Bit 4 keeps every body byte from being 0 or 1, so no start code can appear inside the body.
  for (std::size_t i = 2; i < len; ++i) v[i] = static_cast<std::uint8_t>(i | 0x10);
  return v;
}

Vec annexb(const std::vector<Vec>& units) {
  Vec out;
  for (const Vec& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(HevcRtp, SplitsAtBothStartCodeForms) {
  struct Case {
    const char* name;
    Vec input;
    std::vector<Vec> payloads;
  };
  // In the extra-zero row four zeros precede the 1: three belong to the start code and the first
  // stays in the payload.
  const std::vector<Case> cases = {
      {"four-byte code keeps its zero", {0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1, 0x42, 1}, {{0x40, 1, 7}, {0x42, 1}}},
      {"three-byte code", {0, 0, 1, 0x40, 1, 7, 0, 0, 1, 0x42, 1}, {{0x40, 1, 7}, {0x42, 1}}},
      {"extra zero stays with the unit", {0, 0, 1, 0x40, 1, 0, 0, 0, 0, 1, 0x42, 1}, {{0x40, 1, 0}, {0x42, 1}}},
      {"leading junk skipped", {9, 9, 0, 0, 1, 0x40, 1, 5}, {{0x40, 1, 5}}},
      {"trailing start code is data", {0, 0, 1, 0x40, 1, 0, 0, 1}, {{0x40, 1, 0, 0, 1}}},
      {"no start code", {0x40, 1, 2, 3, 4}, {}},
      {"three bytes or fewer", {0, 0, 1}, {}},
      {"empty unit dropped", {0, 0, 1, 0, 0, 1, 0x40, 1}, {{0x40, 1}}},
      {"one-byte unit skipped", {0, 0, 1, 0x40, 0, 0, 1, 0x42, 1}, {{0x42, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = packetize_hevc(bytes(c.input), 1188);
    ASSERT_EQ(out.size(), c.payloads.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(contents(out[i]), c.payloads[i]);
      EXPECT_EQ(out[i].marker, i + 1 == out.size());
    }
  }
}

TEST(HevcRtp, FragmentsLongUnits) {
  struct Case {
    std::size_t limit, nal_len;
    std::vector<std::size_t> data_sizes;  // FU data bytes per fragment; empty: sent whole
  };
  // A fragment holds limit - 3 data bytes, and the two-byte NAL header is not sent as data: 3000 -
  // 2 = 1185 + 1185 + 628. Limits 0 and 10 act as 16, which leaves 13 per fragment.
  const std::vector<Case> cases = {
      {1188, 1188, {}},
      {1188, 1189, {1185, 2}},
      {1188, 3000, {1185, 1185, 628}},
      {0, 30, {13, 13, 2}},
      {10, 16, {}},
      {10, 17, {13, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " nal " << c.nal_len);
    // Type 19 (IDR_W_RADL), with the F bit and the top LayerId bit set so the
    // payload header must keep them.
    Vec unit = nal(19, c.nal_len);
    unit[0] |= 0x81;
    auto out = packetize_hevc(bytes(annexb({unit})), c.limit);
    if (c.data_sizes.empty()) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(contents(out[0]), unit);
      EXPECT_TRUE(out[0].marker);
      continue;
    }
    ASSERT_EQ(out.size(), c.data_sizes.size());
    Vec rebuilt = {unit[0], unit[1]};
    for (std::size_t i = 0; i < out.size(); ++i) {
      Vec p = contents(out[i]);
      ASSERT_EQ(p.size(), c.data_sizes[i] + 3);
      // The unit starts with 0x26 | 0x81 = 0xA7; its fragments start with 0x62 | 0x81 = 0xE3, type
      // 49 replacing 19.
      EXPECT_EQ(p[0], (unit[0] & 0x81) | (49 << 1));
      EXPECT_EQ(p[1], unit[1]);
      // The third byte is 0x93 on the first fragment, 0x13 in between and 0x53 on the last.
      std::uint8_t fu = 19;
      if (i == 0) fu |= 0x80;
      if (i + 1 == out.size()) fu |= 0x40;
      EXPECT_EQ(p[2], fu);
      EXPECT_EQ(out[i].marker, i + 1 == out.size());
      rebuilt.insert(rebuilt.end(), p.begin() + 3, p.end());
    }
    EXPECT_EQ(rebuilt, unit);
  }
}

TEST(HevcRtp, MarkerOnlyOnTheLastUnitsLastPayload) {
  // One payload for the short unit plus three fragments for the long one.
  auto out = packetize_hevc(bytes(annexb({nal(32, 20), nal(1, 3000)})), 1188);
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(out[i].marker);
  EXPECT_TRUE(out[3].marker);

  // A last unit too short to send leaves no payload with the marker.
  auto trailing = packetize_hevc(bytes(annexb({nal(32, 20), nal(1, 1)})), 1188);
  ASSERT_EQ(trailing.size(), 1u);
  EXPECT_FALSE(trailing[0].marker);
}

}  // namespace
}  // namespace tavro::rtc::hevc_rtp
