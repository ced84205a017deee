#include "media/svtav1/encoder.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/threads.h"
#include "media/svtav1/av1_test_decoder.h"
#include "media/svtav1/library_log.h"
#include "media/svtav1/obu.h"

namespace tavro::media::svtav1 {
namespace {

std::string value_of(const std::vector<NamedParameter>& params, const std::string& name) {
  for (const auto& p : params)
    if (p.name == name) return p.value;
  return "(absent)";
}

TEST(SvtAv1Parameters, ClampedValuesAndGenerationExtras) {
  SvtAv1Api v1, v4;
  v1.v1_layout = true;
  v4.v4_layout = true;
  auto small = encoder_parameters(EncoderParams::clamped(10, 10, 0, 50, 0), v1, 8);
  auto big = encoder_parameters(EncoderParams::clamped(1921, 1081, 60, 6000, 120), v4, 2);
  struct Case {
    const std::vector<NamedParameter>& params;
    const char* name;
    const char* value;
  } cases[] = {
      {small, "width", "64"},   {small, "height", "64"},        {small, "fps-num", "1"},
      {small, "tbr", "100"},    {small, "keyint", "0"},         {small, "lp", "3"},
      {small, "enable-tpl-la", "0"}, {small, "rtc", "(absent)"}, {big, "width", "1920"},
      {big, "height", "1080"},  {big, "keyint", "119"},         {big, "rtc", "1"},
      {big, "enable-dg", "0"},  {big, "enable-tpl-la", "(absent)"}, {big, "lp", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.params, c.name), c.value) << c.name;
  // The seventeen that must be accepted come first, in their fixed order.
  std::vector<std::string> required;
  for (const auto& p : big)
    if (p.required) required.push_back(p.name);
  EXPECT_EQ(required, (std::vector<std::string>{"preset", "width", "height", "fps-num", "fps-denom", "input-depth",
                                                "color-format", "profile", "rc", "tbr", "min-qp", "max-qp", "keyint",
                                                "irefresh-type", "pred-struct", "lookahead", "enable-tf"}));
  EXPECT_EQ(big[17].name, "preset");
  EXPECT_EQ(big[17].value, "13");
}

TEST(SvtAv1TestPattern, ValuesAndShortBuffers) {
  const std::uint32_t w = 64, h = 32;
  std::vector<std::uint8_t> buf(w * h * 3 / 2, 0);
  fill_test_pattern_i420(buf, w, h, 0);
  EXPECT_EQ(buf[0], 16);
  EXPECT_EQ(*std::max_element(buf.begin(), buf.begin() + w * h), 16 + 12 * 7 + 31);
  std::vector<std::uint8_t> wide(256 * 8 * 3 / 2);
  fill_test_pattern_i420(wide, 256, 8, 0);
  EXPECT_EQ(*std::max_element(wide.begin(), wide.begin() + 256 * 8), 227);
  // The ramp moves 4 pixels left per frame.
  std::vector<std::uint8_t> next(buf.size());
  fill_test_pattern_i420(next, w, h, 1);
  EXPECT_EQ(next[0], buf[4]);

  std::vector<std::uint8_t> too_short(w * h, 0xAB);
  fill_test_pattern_i420(too_short, w, h, 0);
  EXPECT_EQ(too_short[0], 0xAB);
  std::vector<std::uint8_t> one_column(1 * 4 + 2, 0xAB);  // W = 1: no chroma at all
  fill_test_pattern_i420(one_column, 1, 4, 0);
  EXPECT_EQ(one_column[0], 16);
  EXPECT_EQ(one_column[4], 0xAB);
}

class SvtAv1EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!load_library()) GTEST_SKIP() << "libSvtAv1Enc is installed by scripts/setup";
  }
};

// Encodes `frames` pictures made by `paint`, decodes every packet and hands
// each decoded picture with the packet to `check`.
struct Run {
  std::vector<Av1Packet> packets;
  std::vector<std::size_t> packet_tick;  // the encode call that returned each packet
};

TEST_F(SvtAv1EncoderTest, TestPictureDecodesToWhatWasEncoded) {
  const std::uint32_t w = 320, h = 240;
  auto enc = SvtAv1Encoder::create(w, h, 30, 2000, 60);
  ASSERT_TRUE(enc) << enc.error().to_string();
  EXPECT_FALSE(enc->seq_header().empty());
  EXPECT_TRUE(obu::av1_extract_sequence_header_obu(enc->seq_header()));

  Av1TestDecoder dec;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<Av1Packet> packets;
  for (std::uint64_t n = 0; n < 12; ++n) {
    std::vector<std::uint8_t> pic(w * h * 3 / 2 + 7);  // extra bytes are ignored
    fill_test_pattern_i420(pic, w, h, n);
    sent.push_back(pic);
    auto out = enc->encode_i420_pipelined(pic, false, 0);
    ASSERT_TRUE(out) << out.error().to_string();
    for (auto& p : *out) packets.push_back(std::move(p));
  }
  EXPECT_EQ(enc->frames_sent(), 12u);
  // At most the last picture is still inside the library.
  ASSERT_GE(packets.size(), 11u);
  ASSERT_TRUE(packets[0].keyframe);
  EXPECT_TRUE(obu::av1_extract_sequence_header_obu(packets[0].data));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::string err;
    auto pic = dec.decode(packets[i].data, &err);
    ASSERT_TRUE(pic) << "packet " << i << ": " << err;
    EXPECT_EQ(pic->width, w);
    EXPECT_EQ(pic->height, h);
    EXPECT_EQ(pic->key, packets[i].keyframe) << i;
    EXPECT_GT(luma_psnr(pic->i420, sent[i], w, h), 30.0) << "picture " << i;
    if (i > 0) {
      EXPECT_FALSE(packets[i].keyframe) << i;
    }
  }
}

TEST_F(SvtAv1EncoderTest, RefusesShortPictures) {
  auto enc = SvtAv1Encoder::create(64, 64, 30, 500, 30);
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::vector<std::uint8_t> pic(1000);
  auto out = enc->encode_i420_pipelined(pic, false, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "svtav1: I420 buffer too small (1000 < 6144)");
  EXPECT_EQ(enc->frames_sent(), 0u);
}

// A detailed texture scrolling by 3 pixels a frame: its quality, and so its
// size, follows the bits it is given.
std::vector<std::uint8_t> grainy(std::mt19937& rng, std::uint32_t w, std::uint32_t h, std::uint64_t n) {
  static std::vector<std::uint8_t> texture;
  if (texture.empty()) {
    texture.resize(std::size_t(w) * 2 * h);
    for (auto& b : texture) b = std::uint8_t(rng());
  }
  std::vector<std::uint8_t> v(w * h * 3 / 2, 128);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      v[y * w + x] = std::uint8_t(texture[y * 2 * w + (x + 3 * n) % (2 * w)] / 2 + rng() % 32);
  return v;
}

TEST_F(SvtAv1EncoderTest, ForcedKeyFrameAndRateChangeTakeEffectWithinAFewFrames) {
  const std::uint32_t w = 256, h = 144;
  auto enc = SvtAv1Encoder::create(w, h, 30, 100, 1000);
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::mt19937 rng(7);
  Av1TestDecoder dec;
  std::uint64_t n = 0;
  auto encode = [&](bool force) {
    auto out = enc->encode_i420_pipelined(grainy(rng, w, h, n++), force, 0);
    EXPECT_TRUE(out) << out.error().to_string();
    std::size_t bytes = 0;
    bool key = false;
    for (const auto& p : *out) {
      bytes += p.data.size();
      key |= p.keyframe;
      std::string err;
      EXPECT_TRUE(dec.decode(p.data, &err)) << err;
    }
    return std::pair{bytes, key};
  };
  for (int i = 0; i < 20; ++i) encode(false);
  enc->wait_standby();
  std::size_t low = 0;
  for (int i = 0; i < 30; ++i) {
    auto [bytes, key] = encode(false);
    EXPECT_FALSE(key) << "no key frame unless asked for, frame " << i;
    low += bytes;
  }

  encode(true);
  enc->wait_standby();
  bool key_seen = false;
  for (int i = 0; i < 3 && !key_seen; ++i) key_seen = encode(false).second;
  EXPECT_TRUE(key_seen) << "forced key frame not out within 3 frames of its instance";

  enc->request_rate(1000);
  // A standby made for the old rate may still be under way: let both builds end.
  for (int i = 0; i < 3; ++i) {
    encode(false);
    enc->wait_standby();
  }
  for (int i = 0; i < 10; ++i) encode(false);
  EXPECT_EQ(enc->pending_rate(), std::nullopt);
  std::size_t high = 0;
  for (int i = 0; i < 30; ++i) high += encode(false).first;
  // 100 vs 600 kbit/s, both below what the texture could take.
  EXPECT_GT(high, low * 4) << "low " << low << " high " << high;
}

// The library's own lines, brought into our log.
class SvtAv1LibraryLog : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_filter(base::log::Filter::parse("debug")); }
  void TearDown() override { base::log::set_filter(base::log::Filter::parse("info")); }
};

TEST_F(SvtAv1LibraryLog, BannerAtDebugEachWarningOnceAtWarnErrorsAtError) {
  // A warning goes to warn once in the process's life: a run of its own
  // (gtest's --gtest_repeat) makes up a warning not seen before.
  static int run = 0;
  const std::string note = "Svt[warn]: a note the test makes up, run " + std::to_string(++run);
  base::log::Capture logs;
  log_library_line("Svt[info]: SVT [version]:\tSVT-AV1 Encoder Lib v1.4.1\r");
  for (int i = 0; i < 3; ++i) log_library_line(note);
  log_library_line("Svt[error]: an error the test makes up");
  log_library_line("");
  EXPECT_EQ(logs.count("DEBUG tavro_media::svtav1::ffi] Svt[info]: SVT [version]:\tSVT-AV1 Encoder Lib v1.4.1"), 1u);
  EXPECT_EQ(logs.count("WARN  tavro_media::svtav1::ffi] " + note), 1u);
  EXPECT_EQ(logs.count("DEBUG tavro_media::svtav1::ffi] " + note), 2u);
  EXPECT_EQ(logs.count("ERROR tavro_media::svtav1::ffi] Svt[error]: an error the test makes up"), 1u);
  EXPECT_EQ(logs.lines().size(), 5u);
}

// The library writes them to a terminal of ours, which a thread of ours
// reads while an encoder lives: once the encoder is gone, every line is in
// our log and the thread is gone too.
TEST_F(SvtAv1LibraryLog, AnEncoderInstancesLinesReachOurLog) {
  if (!load_library()) GTEST_SKIP() << "libSvtAv1Enc is installed by scripts/setup";
  const auto before = base::testing::threads_now();
  base::log::Capture logs;
  {
    auto enc = SvtAv1Encoder::create(128, 96, 30, 300, 30);
    ASSERT_TRUE(enc) << enc.error().to_string();
  }
  EXPECT_GT(logs.count("tavro_media::svtav1::ffi] Svt["), 0u);
  const decltype(before) none;
  EXPECT_EQ(base::testing::settled([&] { return base::testing::threads_since(before); }, none), none);
}

}  // namespace
}  // namespace tavro::media::svtav1
