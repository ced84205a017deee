#include "rtc/viewer/media/convert.h"

#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::rtc::viewer::media {
namespace {

struct Yuv {
  std::uint8_t y, u, v;
  std::array<std::uint8_t, 4> bgra;
};

// One flat 2 × 2 picture per case.
std::array<std::uint8_t, 4> convert_flat(const Yuv& c, void (*fn)(const I420View&, std::uint8_t*)) {
  const std::uint8_t ys[4] = {c.y, c.y, c.y, c.y};
  I420View v{ys, &c.u, &c.v, 2, 1, 1, 2, 2};
  std::uint8_t out[16];
  fn(v, out);
  return {out[0], out[1], out[2], out[3]};
}

TEST(Convert, KnownColours) {
  const Yuv cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},        // black
      {235, 128, 128, {255, 255, 255, 255}},  // white: needs f32 + FMA to reach 255
      {81, 90, 240, {0, 0, 254, 255}},        // BT.601 red
      {145, 54, 34, {0, 255, 0, 255}},        // green
      {41, 240, 110, {255, 0, 0, 255}},       // blue
      {0, 0, 0, {0, 135, 0, 255}},            // far outside the range: clamped
      {255, 255, 255, {255, 125, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "Y=" << int(c.y) << " U=" << int(c.u) << " V=" << int(c.v));
    EXPECT_EQ(convert_flat(c, detail::i420_to_bgra_scalar), c.bgra);
    EXPECT_EQ(convert_flat(c, i420_to_bgra), c.bgra);
  }
}

// The fast path must give the very same bytes as the plain one, for any
// width (vector body and tail), odd sizes and padded strides.
TEST(Convert, FastPathMatchesPlainPath) {
  if (!detail::avx2_fma_available()) GTEST_SKIP() << "no AVX2 + FMA here";
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{1u, 1u}, {15u, 3u}, {16u, 2u}, {33u, 5u}, {1920u, 8u}, {1281u, 7u}}) {
    const std::size_t sy = w + 5, sc = (w + 1) / 2 + 3;
    std::vector<std::uint8_t> y(sy * h), u(sc * ((h + 1) / 2)), v(u.size());
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = static_cast<std::uint8_t>(rng());
    I420View in{y.data(), u.data(), v.data(), sy, sc, sc, w, h};
    std::vector<std::uint8_t> a(std::size_t{w} * h * 4, 1), b(a.size(), 2);
    detail::i420_to_bgra_scalar(in, a.data());
    detail::i420_to_bgra_avx2(in, b.data());
    EXPECT_EQ(a, b) << w << "x" << h;
  }
}

TEST(Convert, ChromaIsSharedByTwoByTwoBlocks) {
  // 4 × 2 picture: left half blue-ish chroma, right half red-ish; luma flat.
  const std::uint8_t y[8] = {128, 128, 128, 128, 128, 128, 128, 128};
  const std::uint8_t u[2] = {240, 16}, v[2] = {16, 240};
  I420View in{y, u, v, 4, 2, 2, 4, 2};
  std::uint8_t out[32];
  i420_to_bgra(in, out);
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t* px = out + (row * 4 + x) * 4;
      if (x < 2) {
        EXPECT_GT(px[0], px[2]) << x;  // more blue than red
      } else {
        EXPECT_GT(px[2], px[0]) << x;
      }
      EXPECT_EQ(px[3], 255);
    }
  }
}

}  // namespace
}  // namespace tavro::rtc::viewer::media
