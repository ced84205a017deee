/*
 * Drives the preview stash with flat and split pictures of known colour and reads the result back
 * through the public copy-out. Together the tests cover sizing, colour conversion, sampling, the
 * limit of one picture a second, refusals and retiring. The stash is shared by the whole process,
 * so the fixture empties it around each test. Time is simulated by changing a source's preview_at,
 * not by sleeping.
 */
#include "media/sck/preview_stash.h"

#include <vector>

#include <gtest/gtest.h>

#include "media/sck/sck_test_support.h"

namespace tavro::media::sck {
namespace {

using namespace testing;

class PreviewStashTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_preview_stash(); }
  void TearDown() override { clear_preview_stash(); }

  // Stashes a flat picture of the given size and colour.
  static void stash_flat(PreviewSource& src, int w, int h, uint8_t y, uint8_t cb, uint8_t cr) {
    // Chroma has half the rows, rounded up, each w bytes of CbCr pairs: 201 luma rows need 101
    // chroma rows.
    std::vector<uint8_t> luma(static_cast<std::size_t>(w) * h, y), chroma(static_cast<std::size_t>(w) * ((h + 1) / 2));
    for (std::size_t i = 0; i < chroma.size(); i += 2) {
      chroma[i] = cb;
      chroma[i + 1] = cr;
    }
    stash_preview_planes(luma.data(), w, chroma.data(), w, w, h, src);
  }
  static std::vector<uint8_t> read(uint32_t* w, uint32_t* h) {
    // Room for the largest preview. A copy-out that returns 0 becomes an empty vector, which the
    // tests read as nothing stashed.
    std::vector<uint8_t> buf(480 * 480 * 3);
    const int32_t n = copy_preview_rgb(buf.data(), static_cast<int32_t>(buf.size()), w, h);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
};

TEST_F(PreviewStashTest, SizesFitIn480) {
  // Scaled sides are cut to whole, even numbers: 1440 * 480 / 3440 = 200.9 becomes 200, and 3 *
  // 480 / 2000 = 0 is raised to 2.
  struct Case {
    int64_t sw, sh, w, h;
  } cases[] = {{1920, 1080, 480, 270}, {1080, 1920, 270, 480}, {3440, 1440, 480, 200},
               {300, 201, 300, 200},   {2000, 3, 480, 2},       {480, 480, 480, 480}, {3, 2000, 2, 480}};
  for (const auto& c : cases) {
    auto [w, h] = preview_size(c.sw, c.sh);
    EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh;
    EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh;
  }
}

TEST_F(PreviewStashTest, ConvertsWithTheVideoRangeFormula) {
  // The third case is pure red and needs the clamp: its blue comes out as (19498 - 516 * 38) >> 8
  // = -1 and must become 0.
  struct Case {
    uint8_t y, cb, cr, r, g, b;
  } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {81, 90, 240, 255, 0, 0}};
  for (const auto& c : cases) {
    PreviewSource src;
    stash_flat(src, 4, 4, c.y, c.cb, c.cr);
    uint32_t w = 0, h = 0;
    auto rgb = read(&w, &h);
    ASSERT_EQ(rgb.size(), 4u * 4 * 3);
    EXPECT_EQ(rgb[0], c.r);
    EXPECT_EQ(rgb[1], c.g);
    EXPECT_EQ(rgb[2], c.b);
  }
}

TEST_F(PreviewStashTest, SamplesByNearestNeighbourFromPixelBuffers) {
  // 1920x1080 full-range buffer: the same video-range formula applies.
  auto pb = nv12(1920, 1080, [](int x, int) { return static_cast<uint8_t>(x < 960 ? 16 : 235); },
                 [](int, int) { return std::pair<uint8_t, uint8_t>{128, 128}; }, platform::PixelFormat::kNV12FullRange);
  PreviewSource src;
  stash_preview_from_pixel_buffer(*pb, src);
  uint32_t w = 0, h = 0;
  auto rgb = read(&w, &h);
  ASSERT_EQ(w, 480u);
  ASSERT_EQ(h, 270u);
  ASSERT_EQ(rgb.size(), 388'800u);
  EXPECT_EQ(rgb[0], 0);
  EXPECT_EQ(rgb[(10 * 480 + 239) * 3], 0) << "column 239 samples source column 956";
  EXPECT_EQ(rgb[(10 * 480 + 240) * 3], 255) << "column 240 samples source column 960";
}

TEST_F(PreviewStashTest, AtMostOncePerSecondPerSource) {
  // A new source has preview_at 0, so its first picture is taken at once.
  PreviewSource a, b;
  stash_flat(a, 4, 4, 16, 128, 128);
  stash_flat(a, 4, 4, 235, 128, 128);  // the same source within a second: ignored
  uint32_t w = 0, h = 0;
  EXPECT_EQ(read(&w, &h)[0], 0);
  stash_flat(b, 4, 4, 235, 128, 128);  // another source: replaces it
  EXPECT_EQ(read(&w, &h)[0], 255);
  a.preview_at -= 1.0;  // a second later
  stash_flat(a, 6, 4, 16, 128, 128);
  EXPECT_EQ(read(&w, &h)[0], 0);
  // The new width shows that the size is replaced together with the pixels.
  EXPECT_EQ(w, 6u);
}

TEST_F(PreviewStashTest, CopyOutRefusesWhatDoesNotFit) {
  // The fill byte and the 7s are marks that would show a write made by a refused call.
  std::vector<uint8_t> buf(480 * 480 * 3, 0xEE);
  uint32_t w = 7, h = 7;
  EXPECT_EQ(copy_preview_rgb(buf.data(), static_cast<int32_t>(buf.size()), &w, &h), 0) << "nothing stashed yet";
  PreviewSource src;
  stash_flat(src, 300, 201, 16, 128, 128);
  // The stashed picture is 300x200, the odd row being dropped, so it needs 180000 bytes; 179999
  // are refused.
  EXPECT_EQ(copy_preview_rgb(buf.data(), 300 * 200 * 3 - 1, &w, &h), 0);
  EXPECT_EQ(w, 7u) << "outputs untouched";
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(copy_preview_rgb(nullptr, 1 << 20, &w, &h), 0);
  EXPECT_EQ(copy_preview_rgb(buf.data(), 1 << 20, nullptr, &h), 0);
  EXPECT_EQ(copy_preview_rgb(buf.data(), 300 * 200 * 3, &w, &h), 300 * 200 * 3);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 200u);
}

TEST_F(PreviewStashTest, ARetiredSourceLeavesNoPictureBehind) {
  PreviewSource a, b;
  stash_flat(a, 4, 4, 235, 128, 128);
  retire_preview_source(b);  // not b's picture: stays
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(read(&w, &h).empty());
  retire_preview_source(a);
  EXPECT_TRUE(read(&w, &h).empty()) << "the picture of a stopped capture is gone";
  // Lifts the once-a-second limit, so that only the retired state can be what refuses the next
  // picture.
  a.preview_at = 0;
  stash_flat(a, 4, 4, 235, 128, 128);
  EXPECT_TRUE(read(&w, &h).empty()) << "a retired source stashes nothing more";
}

}  // namespace
}  // namespace tavro::media::sck
