/*
 * Checks the colour conversions against hand-set tables and against a second, plain computation of
 * the expected pixels. The fitting rectangle gets its own table first, because the BGRA test later
 * relies on it to tell picture from bars. Source pictures are built so that a wrong channel, row
 * or column shows up as a wrong value. Destinations that may keep bars or padding are filled with
 * a marker byte beforehand, so bytes left unwritten, or written by mistake, can be told apart.
 */
#include "platform/convert.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::platform::convert {
namespace {

// The expected values follow from the BT.709 weights in video range. For pure red, luma is 16 +
// 219 * 0.2126 = 62.6, so 63, and Cr reaches its upper limit of 240.
TEST(Convert, Bt709Colours) {
  struct Case {
    uint8_t r, g, b;
    int y, cb, cr;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 173, 42, 26},    {0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    const Yuv v = rgb_to_yuv709(c.r, c.g, c.b);
    EXPECT_NEAR(v.y, c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(v.cb, c.cb, 1);
    EXPECT_NEAR(v.cr, c.cr, 1);
    uint8_t r, g, b;
    // The inverse starts from components already rounded to whole numbers, so the round trip is
    // allowed an error of 3 where the forward step gets 1.
    yuv709_to_rgb(v.y, v.cb, v.cr, &r, &g, &b);
    EXPECT_NEAR(r, c.r, 3);
    EXPECT_NEAR(g, c.g, 3);
    EXPECT_NEAR(b, c.b, 3);
  }
  // Full range stretches white to 255, where the table above expects 235.
  EXPECT_EQ(rgb_to_yuv709(255, 255, 255, true).y, 255);
}

// The smaller of the two scale factors decides the size, and the space left over is halved.
// 1920x1200 into 1920x1080 scales by 0.9 to 1728 wide, leaving 192 columns, so x is 96. 1000x100
// into 640x480 becomes 64 high, leaving 416 rows, so y is 208.
TEST(Convert, FitKeepsTheAspectWithEvenBars) {
  struct Case {
    int sw, sh, dw, dh;
    Rect want;
  } cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1200, 1920, 1080, {96, 0, 1728, 1080}},
      {800, 600, 1280, 720, {160, 0, 960, 720}},
      {1000, 100, 640, 480, {0, 208, 640, 64}},
  };
  for (const auto& c : cases) {
    const Rect r = fit_rect(c.sw, c.sh, c.dw, c.dh);
    EXPECT_EQ(r.x, c.want.x) << c.sw << "x" << c.sh;
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
  }
}

TEST(Convert, BgrxToNv12SameSizeAndLetterboxed) {
  const int w = 8, h = 4;
  // The vector starts zeroed, so green and the X byte stay 0 and the loop sets just blue and red.
  std::vector<uint8_t> src(w * h * 4);
  for (int i = 0; i < w * h; ++i) {  // left half red, right half blue
    const bool left = (i % w) < w / 2;
    src[i * 4 + 0] = left ? 0 : 255;
    src[i * 4 + 2] = left ? 255 : 0;
  }
  // NV12 keeps one CbCr pair per 2x2 pixels, so the chroma plane has half as many bytes as the
  // luma plane and the same row length.
  std::vector<uint8_t> y(w * h), uv(w * h / 2);
  bgrx_to_nv12(src.data(), w * 4, w, h, y.data(), w, uv.data(), w, w, h);
  const Yuv red = rgb_to_yuv709(255, 0, 0), blue = rgb_to_yuv709(0, 0, 255);
  EXPECT_EQ(y[0], red.y);
  EXPECT_EQ(y[w - 1], blue.y);
  EXPECT_NEAR(uv[0], red.cb, 1);
  EXPECT_NEAR(uv[1], red.cr, 1);
  // The last pair of the first chroma row starts at byte w - 2 = 6, with Cb first.
  EXPECT_NEAR(uv[w - 2], blue.cb, 1);

  // Into a square: bars above and below are black.
  const int d = 8;
  // The 0xAA fill differs from black (luma 16, chroma 128), so a bar that was never written fails
  // the checks below.
  std::vector<uint8_t> y2(d * d, 0xAA), uv2(d * d / 2, 0xAA);
  bgrx_to_nv12(src.data(), w * 4, w, h, y2.data(), d, uv2.data(), d, d, d);
  EXPECT_EQ(y2[0], 16);
  EXPECT_EQ(uv2[0], 128);
  EXPECT_EQ(y2[2 * d], red.y) << "the picture sits in rows 2..5";
  EXPECT_EQ(y2[7 * d + 7], 16);
}

TEST(Convert, BgrxToBgraFitsScalesAndSetsAlphaOpaque) {
  // A source pixel's colour encodes its position; its X byte is junk.
  auto source = [](int w, int h, std::size_t stride) {
    // Row padding holds 0x5A, so a converter that ignored the source stride would read it as
    // pixels.
    std::vector<uint8_t> src(stride * h, 0x5A);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &src[y * stride + 4 * x];
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>(200 + (x + y) % 50);
        // The X byte varies from pixel to pixel, so copying it into alpha instead of writing 255
        // would be noticed.
        p[3] = static_cast<uint8_t>(x * 13 + y);
      }
    }
    return src;
  };
  struct Case {
    int sw, sh, dw, dh;
    std::size_t src_pad, dst_pad;
  } cases[] = {
      {8, 4, 8, 4, 0, 0},     // same size
      {8, 4, 8, 4, 12, 8},    // same size, padded rows
      {8, 4, 8, 8, 0, 4},     // bars above and below
      {4, 8, 12, 8, 4, 0},    // bars left and right
      {16, 8, 8, 4, 0, 0},    // scaled down
      {5, 3, 10, 6, 0, 0},    // scaled up, odd source
      {7, 5, 9, 7, 0, 4},     // odd destination
  };
  for (const auto& c : cases) {
    const std::size_t src_stride = c.sw * 4 + c.src_pad, dst_stride = c.dw * 4 + c.dst_pad;
    const auto src = source(c.sw, c.sh, src_stride);
    // 0xEE marks the bytes past the end of a row, which the conversion must leave as they are.
    std::vector<uint8_t> dst(dst_stride * c.dh, 0xEE);
    bgrx_to_bgra(src.data(), src_stride, c.sw, c.sh, dst.data(), dst_stride, c.dw, c.dh);
    const Rect r = fit_rect(c.sw, c.sh, c.dw, c.dh);
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) {
        const uint8_t* d = &dst[y * dst_stride + 4 * x];
        // Opaque black is the expectation for a bar; inside the fitted rectangle the three colour
        // bytes are replaced and the alpha of 255 stays.
        uint8_t want[4] = {0, 0, 0, 255};
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
          // Nearest neighbour by truncating division: with 16 columns scaled to 8, destination
          // column 3 reads source column 3 * 16 / 8 = 6. The min keeps the index inside the
          // source.
          const int sx = std::min(c.sw - 1, (x - r.x) * c.sw / r.width);
          const int sy = std::min(c.sh - 1, (y - r.y) * c.sh / r.height);
          std::copy_n(&src[sy * src_stride + 4 * sx], 3, want);
        }
        ASSERT_EQ(std::vector<uint8_t>(d, d + 4), std::vector<uint8_t>(want, want + 4))
            << c.sw << "x" << c.sh << " into " << c.dw << "x" << c.dh << " at " << x << "," << y;
      }
      for (std::size_t k = c.dw * 4; k < dst_stride; ++k) ASSERT_EQ(dst[y * dst_stride + k], 0xEE) << "row padding";
    }
  }
  // Twice the size: each source pixel covers two by two.
  const auto src = source(2, 2, 8);
  std::vector<uint8_t> dst(4 * 4 * 4);
  bgrx_to_bgra(src.data(), 8, 2, 2, dst.data(), 16, 4, 4);
  // Destination column 3 maps to 3 * 2 / 4 = 1, while column 1 maps to 1 * 2 / 4 = 0.
  EXPECT_EQ(dst[(3 * 4 + 3) * 4 + 0], 1) << "bottom-right from source column 1";
  EXPECT_EQ(dst[(3 * 4 + 3) * 4 + 1], 1) << "and row 1";
  EXPECT_EQ(dst[(1 * 4 + 1) * 4 + 0], 0);
  EXPECT_EQ(dst[(2 * 4 + 2) * 4 + 3], 255);
}

TEST(Convert, SplitCbCrKeepsStridesAndLeavesPaddingAlone) {
  struct Case {
    int pairs, rows;
    std::size_t uv_stride, cb_stride, cr_stride;
  } cases[] = {
      {1, 1, 2, 1, 1},       // the smallest picture
      {3, 2, 8, 4, 3},       // padded source and destination rows
      {37, 3, 74, 37, 37},   // tight rows, long enough for vector loops and a tail
      {40, 2, 96, 48, 41},
      {0, 2, 8, 4, 4},       // nothing to split
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> uv(c.uv_stride * c.rows);
    // Stepping by 7 modulo 256 repeats a value after 256 bytes at the earliest, so a sample taken
    // from a neighbouring position does not match.
    for (std::size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> cb(c.cb_stride * c.rows, 0xEE), cr(c.cr_stride * c.rows, 0xEE);
    split_cbcr(uv.data(), c.uv_stride, c.pairs, c.rows, cb.data(), c.cb_stride, cr.data(), c.cr_stride);
    for (int r = 0; r < c.rows; ++r) {
      for (std::size_t k = 0; k < c.cb_stride; ++k) {
        // Sample k of Cb sits at byte 2k of the interleaved row and its Cr at 2k + 1. Past the
        // last pair the marker must survive, which for zero pairs means the whole row.
        const uint8_t want = k < std::size_t(c.pairs) ? uv[r * c.uv_stride + 2 * k] : 0xEE;
        ASSERT_EQ(cb[r * c.cb_stride + k], want) << c.pairs << " pairs, row " << r << ", Cb " << k;
      }
      for (std::size_t k = 0; k < c.cr_stride; ++k) {
        const uint8_t want = k < std::size_t(c.pairs) ? uv[r * c.uv_stride + 2 * k + 1] : 0xEE;
        ASSERT_EQ(cr[r * c.cr_stride + k], want) << c.pairs << " pairs, row " << r << ", Cr " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tavro::platform::convert
