/*
 * Checks the conversion from length-prefixed samples to Annex-B, then the callback that delivers
 * the result. The first tests call build_access_unit on hand-made samples and compare whole byte
 * strings, with input from prefixed() and expected output from annex_b(). The fixture at the end
 * sends samples through a real context and looks at what reached the caller.
 */
#include "media/sck/vt_output.h"

#include <gtest/gtest.h>

#include "media/sck/sck_test_support.h"
#include "media/sck/vt_encoder_context.h"

namespace tavro::media::sck {
namespace {

using namespace testing;
using platform::Attachments;
using platform::BlockBuffer;
using platform::FormatDescription;
using platform::MediaTime;
using platform::SampleBuffer;
using Bytes = std::vector<uint8_t>;

// The low five bits of a unit's first byte are its type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS),
// 0x65 gives 5 (IDR), 0x41 gives 1, and 0x06 and 0x09 are the two types that get dropped.
const Bytes kSps66 = {0x67, 66, 0xC0, 0x1E, 0xDA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x02};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kAud = {0x09, 0xF0};

// Writes each length big-endian in prefix bytes, so kSlice with a prefix of 2 becomes 00 03 41 9A
// 02.
Bytes prefixed(std::initializer_list<Bytes> units, int prefix = 4) {
  Bytes out;
  for (const Bytes& u : units) {
    for (int i = prefix - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// An empty not_sync leaves the attachments out altogether, which is a different case from an entry
// saying false. The prefix is only what the description claims; it has to match the one given to
// prefixed().
std::shared_ptr<SampleBuffer> sample(Bytes data, std::optional<bool> not_sync, std::vector<Bytes> params = {kSps66, kPps},
                                     int prefix = 4, MediaTime pts = MediaTime::invalid()) {
  SampleBuffer::Init init;
  init.data = std::make_shared<BlockBuffer>(std::move(data));
  init.format = FormatDescription::make_h264(std::move(params), prefix);
  init.pts = pts;
  if (not_sync) init.attachments = std::vector<Attachments>{Attachments{{platform::kAttachmentNotSync, *not_sync}}};
  return std::make_shared<SampleBuffer>(std::move(init));
}

TEST(AccessUnit, KeyFramesCarryTheirParameterSetsAndBaselineIsDeclaredConstrained) {
  AccessUnit au = build_access_unit(*sample(prefixed({kIdr, kIdr}), false));
  EXPECT_TRUE(au.keyframe);
  EXPECT_EQ(au.bytes, annex_b({kSps66, kPps, kIdr, kIdr})) << "constraint byte 0xC0 stays 0xC0";

  Bytes sps80 = kSps66;
  // 0x80 | 0x40 is 0xC0, which makes the rewritten set equal to kSps66.
  sps80[2] = 0x80;
  au = build_access_unit(*sample(prefixed({kIdr}), std::nullopt, {sps80, kPps}));
  EXPECT_EQ(au.bytes, annex_b({kSps66, kPps, kIdr})) << "0x80 becomes 0xC0";

  const Bytes sps77 = {0x67, 77, 0x00, 0x1F};
  au = build_access_unit(*sample(prefixed({kIdr}), false, {sps77, kPps}));
  EXPECT_EQ(au.bytes, annex_b({sps77, kPps, kIdr})) << "Main is copied unchanged";

  // An SPS among the sample's own units is rewritten too; a 2-byte one is not touched.
  const Bytes short_sps = {0x67, 66};
  // With no sets in the description, every SPS in the output comes from the sample itself.
  au = build_access_unit(*sample(prefixed({sps80, short_sps, kIdr}), false, {}));
  EXPECT_EQ(au.bytes, annex_b({kSps66, short_sps, kIdr}));
}

TEST(AccessUnit, OtherFramesLoseSeiAndDelimitersAndCarryNoParameterSets) {
  AccessUnit au = build_access_unit(*sample(prefixed({kAud, kSei, kSlice}), true));
  EXPECT_FALSE(au.keyframe);
  EXPECT_EQ(au.bytes, annex_b({kSlice}));
  au = build_access_unit(*sample(prefixed({kAud}), true));
  EXPECT_TRUE(au.bytes.empty()) << "nothing left to deliver";
}

TEST(AccessUnit, KeyFrameDecision) {
  // An IDR slice wins over NotSync; without attachments, or with an unreadable
  // entry, a frame counts as a key frame.
  EXPECT_TRUE(build_access_unit(*sample(prefixed({kIdr}), true)).keyframe);
  EXPECT_TRUE(build_access_unit(*sample(prefixed({kSlice}), std::nullopt)).keyframe);
  SampleBuffer::Init init;
  init.data = std::make_shared<BlockBuffer>(prefixed({kSlice}));
  // An integer where a bool is expected cannot be read as NotSync, so the frame still counts as a
  // key frame.
  init.attachments = std::vector<Attachments>{Attachments{{platform::kAttachmentNotSync, int64_t{1}}}};
  EXPECT_TRUE(build_access_unit(SampleBuffer(init)).keyframe);
  init.attachments = std::vector<Attachments>{};
  EXPECT_TRUE(build_access_unit(SampleBuffer(init)).keyframe);
  // This sample has no format description at all, so the prefix length falls back to 4.
  EXPECT_EQ(build_access_unit(SampleBuffer(init)).bytes, annex_b({kSlice})) << "no description, no parameter sets";
  EXPECT_EQ(build_access_unit(*sample(prefixed({kIdr}), true)).bytes, annex_b({kSps66, kPps, kIdr}));
}

TEST(AccessUnit, UnitLengthsAreReadWithTheDescribedPrefixAndCheckedAgainstTheData) {
  EXPECT_EQ(build_access_unit(*sample(prefixed({kSlice, kSlice}, 2), true, {kSps66, kPps}, 2)).bytes,
            annex_b({kSlice, kSlice}));
  Bytes broken = prefixed({kSlice});
  // The length 0x100 is larger than the single byte left, so the walk ends there.
  broken.insert(broken.end(), {0, 0, 1, 0, 0x41});  // says 256 bytes, has 1
  EXPECT_EQ(build_access_unit(*sample(broken, true)).bytes, annex_b({kSlice})) << "units before it still go";
  Bytes zero = prefixed({kSlice});
  zero.insert(zero.end(), {0, 0, 0, 0});
  // A valid unit behind the zero length shows that the walk stops instead of skipping ahead.
  const Bytes after = prefixed({kSlice});
  zero.insert(zero.end(), after.begin(), after.end());
  EXPECT_EQ(build_access_unit(*sample(zero, true)).bytes, annex_b({kSlice})) << "a zero length ends the walk";
  EXPECT_TRUE(build_access_unit(*sample({}, true)).bytes.empty());
}

class OutputCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the session from producing output by itself, so the samples given to emit() are the
    // only ones.
    platform.compression->set_auto_output(false);
    ctx = VtEncoderContext::make(64, 64, 30, 1000, 30, &Units::callback, &units);
    ASSERT_TRUE(ctx);
  }
  void emit(const std::shared_ptr<SampleBuffer>& s, int32_t status = 0) { platform.compression->emit(0, status, 0, s); }

  SyntheticPlatform platform;
  Units units;
  // Declared last and so destroyed first, while the units and the platform it uses still exist.
  std::shared_ptr<VtEncoderContext> ctx;
};

TEST_F(OutputCallbackTest, DeliversWithTheTimeInNanoseconds) {
  // 3 / 2 is 1.5 seconds, or 1,500,000,000 ns.
  emit(sample(prefixed({kIdr}), false, {kSps66, kPps}, 4, MediaTime::make(3, 2)));
  emit(sample(prefixed({kSlice}), true, {kSps66, kPps}, 4, MediaTime::from_nanoseconds(-5)));
  emit(sample(prefixed({kAud}), true));           // nothing left: no call
  emit(sample(prefixed({kSlice}), true), -12902);  // a failed frame: no call
  emit(nullptr);                                   // a dropped frame: no call
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units.at(0).pts, 1'500'000'000u);
  EXPECT_TRUE(units.at(0).keyframe);
  EXPECT_EQ(units.at(0).bytes, annex_b({kSps66, kPps, kIdr}));
  EXPECT_EQ(units.at(1).pts, 0u) << "a time that is not after 0 gives 0";
  EXPECT_FALSE(units.at(1).keyframe);
}

// The fixture's reference keeps the context alive after stop(), so the silence cannot come from
// the context being gone.
TEST_F(OutputCallbackTest, NothingAfterStop) {
  ctx->stop();
  emit(sample(prefixed({kIdr}), false));
  EXPECT_EQ(units.size(), 0u);
}

}  // namespace
}  // namespace tavro::media::sck
