/*
 * Checks the Annex-B helpers with small access units spelled out as bytes, each put together from
 * start codes and NAL units whose first byte carries the type in its low five bits. Results are
 * compared by content where a helper must rebuild the stream, and by data pointer where it must
 * hand back the caller's own buffer. The parameter-set test carries one cache through successive
 * calls, so its steps depend on their order.
 */
#include "media/nal.h"

#include <gtest/gtest.h>

namespace tavro::media::nal {
namespace {

using V = std::vector<std::uint8_t>;

base::Bytes bytes(V v) { return base::Bytes(std::move(v)); }

V cat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Inputs mix both lengths on purpose: joined output uses the long form, so a rebuilt unit can
// differ from its input in the start code alone.
const V kSc4 = {0, 0, 0, 1};
const V kSc3 = {0, 0, 1};

TEST(Nal, SplitFindsUnitsBehindBothStartCodesAndJoinUsesLongOnes) {
  const V au = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 1, 0x68, 0xCE};
  const auto units = split_annexb(au);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(V(units[0].data.begin(), units[0].data.end()), (V{0x67, 0x42, 0x00, 0x1F}));
  EXPECT_EQ(units[0].kind, NalKind::Sps);
  EXPECT_EQ(units[0].nal_type, 7);
  EXPECT_EQ(V(units[1].data.begin(), units[1].data.end()), (V{0x68, 0xCE}));
  EXPECT_EQ(units[1].kind, NalKind::Pps);
  EXPECT_EQ(units[0].data.data(), au.data() + 4) << "units are views, not copies";
  // The short code before 0x68 comes back long, so 13 bytes in give 14 out.
  EXPECT_EQ(join_annexb(units).to_vector(), (V{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}));
  EXPECT_TRUE(join_annexb({}).empty());
}

TEST(Nal, SplitOfBrokenInputGivesFewerUnits) {
  struct Case {
    const char* name;
    V in;
    std::size_t units;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"no start code", {1, 2, 3, 4, 5, 6}, 0},
      {"three bytes", {0, 0, 1}, 0},
      {"start code and nothing", {0, 0, 0, 1}, 0},
      {"empty unit between start codes", cat({kSc3, kSc3, {0x65, 1}}), 1},
      {"trailing zero before the next start code is dropped", cat({kSc4, {0x41, 9, 0}, kSc3, {0x41}}), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(split_annexb(c.in).size(), c.units) << c.name;
  // The count in the table can't show where the zero went. Here 41 09 00 followed by 00 00 01 must
  // give a first unit of two bytes, 41 09.
  const V trailing = cat({kSc4, {0x41, 9, 0}, kSc3, {0x41, 7}});
  EXPECT_EQ(split_annexb(trailing)[0].data.size(), 2u);
}

// The enum's values are not the NAL types: type 7 maps to Sps, whose value is 4, so a plain cast
// would fail here.
TEST(Nal, KindTable) {
  const std::pair<int, NalKind> table[] = {{0, NalKind::Unspecified}, {1, NalKind::Slice}, {2, NalKind::Other},
                                           {4, NalKind::Other},       {5, NalKind::Idr},   {6, NalKind::Sei},
                                           {7, NalKind::Sps},         {8, NalKind::Pps},   {9, NalKind::Aud},
                                           {10, NalKind::Other},      {31, NalKind::Other}};
  for (auto [t, k] : table) EXPECT_EQ(kind_of(static_cast<std::uint8_t>(t)), k) << t;
}

TEST(Nal, EnsureSpsCachesParameterSetsAndRepairsKeyFrames) {
  const V sps = {0x67, 0x42, 0xC0, 0x1F}, pps = {0x68, 0xCE, 0x3C}, idr = {0x65, 0x88, 0x84}, p = {0x41, 0x9A};
  std::optional<base::Bytes> cache;

  const auto plain_first = bytes(cat({kSc4, p}));
  EXPECT_EQ(h264_ensure_sps(plain_first, false, cache).data(), plain_first.data()) << "nothing to do yet";
  EXPECT_FALSE(cache);

  // The PPS sits behind a short start code, yet the cache must hold both sets behind long ones,
  // ready to go in front of a later key frame.
  const auto key = bytes(cat({kSc4, sps, kSc3, pps, kSc4, idr}));
  EXPECT_EQ(h264_ensure_sps(key, true, cache).data(), key.data()) << "a key frame with its own SPS is left alone";
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->to_vector(), cat({kSc4, sps, kSc4, pps}));

  const auto delta = bytes(cat({kSc4, p}));
  EXPECT_EQ(h264_ensure_sps(delta, false, cache).data(), delta.data()) << "a non-key frame is returned untouched";

  const auto bare_key = bytes(cat({kSc4, idr}));
  EXPECT_EQ(h264_ensure_sps(bare_key, true, cache).to_vector(), cat({kSc4, sps, kSc4, pps, kSc4, idr}));

  // A fresh cache, because the one above already holds parameter sets by now.
  std::optional<base::Bytes> empty;
  EXPECT_EQ(h264_ensure_sps(bare_key, true, empty).data(), bare_key.data()) << "nothing cached: unchanged";
}

TEST(Nal, StripSvcPrefixKeepsTheSameBufferWhenThereIsNone) {
  // 0x6E & 0x1F is 14, the prefix type. Dropping it forces a rebuild, which is why the kept unit's
  // start code grows to four bytes.
  const auto with = bytes(cat({kSc3, {0x6E, 1, 2}, kSc3, {0x41, 5}}));
  EXPECT_EQ(h264_strip_svc_prefix(with).to_vector(), cat({kSc4, {0x41, 5}}));
  const auto without = bytes(cat({kSc3, {0x41, 5}}));
  EXPECT_EQ(h264_strip_svc_prefix(without).data(), without.data());
}

TEST(Nal, SummaryCountsKindsButNotDelimiters) {
  const V au = cat({kSc4, {0x09, 0xF0}, kSc4, {0x67, 1}, kSc4, {0x68, 1}, kSc4, {0x65, 1}});
  EXPECT_EQ(h264_nal_summary(au), "sps=1 pps=1 sei=0 idr=1 slc=0 oth=0");
  // Types 14 (0x0E) and 0 both land in oth, so Unspecified has no count of its own.
  const V mixed = cat({kSc4, {0x06, 1}, kSc4, {0x41, 1}, kSc4, {0x41, 2}, kSc4, {0x0E, 1}, kSc4, {0x00, 1}});
  EXPECT_EQ(h264_nal_summary(mixed), "sps=0 pps=0 sei=1 idr=0 slc=2 oth=2");
}

TEST(Nal, ProfileLevelIdSkipsEmulationPrevention) {
  using PL = std::optional<std::array<std::uint8_t, 3>>;
  // The 03 after two zeros is an escape byte, not payload, so level_idc is the 1E behind it.
  EXPECT_EQ(h264_sps_profile_level_id(cat({kSc4, {0x67, 0x00, 0x00, 0x03, 0x1E, 0x40}})), (PL{{0x00, 0x00, 0x1E}}));
  EXPECT_EQ(h264_sps_profile_level_id(cat({kSc4, {0x67, 0x42, 0xC0, 0x1F}})), (PL{{0x42, 0xC0, 0x1F}}));
  // Two bytes after the header are one short of the three needed.
  EXPECT_EQ(h264_sps_profile_level_id(cat({kSc4, {0x67, 0x42}})), std::nullopt);
  EXPECT_EQ(h264_sps_profile_level_id(cat({kSc4, {0x41, 0x42, 0xC0, 0x1F}})), std::nullopt) << "no SPS";
}

}  // namespace
}  // namespace tavro::media::nal
