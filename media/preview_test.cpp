/*
 * Checks previews without a real screen: generated pictures go in directly or through synthetic
 * displays, and the JPEG that comes out is decoded and compared. Likeness is judged by psnr, since
 * JPEG is lossy and pixels will not match exactly. The screenshot test swaps the process-wide
 * display back end and sets it to null at the end, so that its synthetic one does not stay
 * installed for later tests.
 */
#include "media/preview.h"

#include <turbojpeg.h>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "platform/synthetic/synthetic_displays.h"

namespace tavro::media::preview {
namespace {

using ::tavro::platform::displays::Image;
using ::tavro::platform::synthetic::SyntheticDisplays;
using targets::CaptureTarget;

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

std::optional<Decoded> decode(const std::vector<std::uint8_t>& jpeg) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int sub = 0, space = 0;
  // The header gives the size that the pixel buffer needs, so it has to be read before
  // decompressing.
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) != 0) {
    tjDestroy(tj);
    return std::nullopt;
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  const int rc = tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return d;
}

// Peak signal-to-noise ratio in decibels, higher for closer pictures. The 28 asked for below
// allows a mean squared error of about 103, roughly 10 levels out of 255 per sample. b must be at
// least as long as a, and a must not be empty.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  const double mse = se / static_cast<double>(a.size());
  // Equal pictures would divide by zero, so they score a fixed 99.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Soft gradients with a few hard edges: what a desktop looks like.
std::vector<std::uint8_t> picture(int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      const int check = (x / 60 + y / 60) % 2 ? 60 : 0;
      // The ramp reaches 179 at most and the check adds 60, so the sum peaks at 239 and the cast
      // to a byte never wraps.
      p[0] = static_cast<std::uint8_t>(x * 180 / w + check);
      p[1] = static_cast<std::uint8_t>(y * 180 / h + check);
      p[2] = static_cast<std::uint8_t>(100 + check);
    }
  }
  return rgb;
}

Image rgba(int w, int h) {
  const auto rgb = picture(w, h);
  Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255)};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) std::copy_n(&rgb[i * 3], 3, &img.rgba[i * 4]);
  return img;
}

TEST(PreviewJpeg, AKnownPictureComesBackCloseAndSmall) {
  const auto rgb = picture(480, 270);
  const auto jpeg = encode_preview(rgb, 480, 270);
  ASSERT_TRUE(jpeg);
  EXPECT_GE(jpeg->size(), 32u);
  EXPECT_LE(jpeg->size(), 49'152u);
  // Stops the test before the fixed offsets below are read from a file too short for them.
  ASSERT_GT(jpeg->size(), 20u);
  EXPECT_EQ(std::vector<std::uint8_t>(jpeg->begin(), jpeg->begin() + 4), (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_EQ(std::string(jpeg->begin() + 6, jpeg->begin() + 10), "JFIF");
  EXPECT_EQ((*jpeg)[11], 1);
  EXPECT_EQ((*jpeg)[12], 2) << "JFIF 1.02";
  const auto back = decode(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 480);
  EXPECT_EQ(back->height, 270);
  EXPECT_GT(psnr(back->rgb, rgb), 28.0);
}

TEST(PreviewJpeg, QualityStepsDownUntilItFitsOrGivesUp) {
  // A fixed seed gives the same noise on each run. Noise compresses badly, which is what forces
  // the lower qualities.
  std::mt19937 rng(1);
  // Noise at 480 x 300 is far above the limit at quality 40 but fits lower down.
  std::vector<std::uint8_t> noise(480 * 300 * 3);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const auto jpeg = encode_preview(noise, 480, 300);
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), 49'152u);
  // Noise at 1000 x 1000 stays too large even at quality 10.
  std::vector<std::uint8_t> big(1000 * 1000 * 3);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  EXPECT_FALSE(encode_preview(big, 1000, 1000));
}

TEST(PreviewJpeg, Sizes) {
  // Covers both orientations, the minimum of 2 (3 * 480 / 1000 gives 1), rounding down to even
  // (201 to 200) and sides already at the limit, which are kept.
  const std::pair<std::pair<int, int>, std::pair<int, int>> table[] = {
      {{2560, 1440}, {480, 270}}, {{1440, 2560}, {270, 480}}, {{1000, 3}, {480, 2}},
      {{1920, 1201}, {480, 300}}, {{300, 201}, {300, 200}},   {{480, 480}, {480, 480}},
  };
  for (auto [in, want] : table) EXPECT_EQ(preview_size(in.first, in.second), want) << in.first << "x" << in.second;
}

TEST(PreviewJpeg, ScreenshotsOfDisplaysAndWindows) {
  auto displays = std::make_shared<SyntheticDisplays>();
  SyntheticDisplays::State s;
  // Display 4 is a single pixel, under the 2 x 2 that a screenshot needs, so it must give no
  // preview.
  s.displays = std::vector<SyntheticDisplays::Display>{{3, 2560, 1440, std::nullopt, rgba(2560, 1440)},
                                                       {4, 1, 1, std::nullopt, rgba(1, 1)}};
  s.main = 3;
  s.window_images[21] = rgba(1440, 2560);
  s.window_images[22] = rgba(300, 201);
  displays->set(s);
  ::tavro::platform::displays::set_backend(displays);

  struct Case {
    CaptureTarget target;
    std::optional<std::pair<int, int>> size;
    std::pair<int, int> source;
  };
  // This test makes no RunningCapture, so preview_jpeg falls through to the screenshot. Window 99
  // has no image and the test source is neither window nor display, so both give none.
  const Case cases[] = {
      {CaptureTarget::display(0, 3), std::pair{480, 270}, {2560, 1440}},
      {CaptureTarget::window(21), std::pair{270, 480}, {1440, 2560}},
      {CaptureTarget::window(22), std::pair{300, 200}, {300, 201}},
      {CaptureTarget::display(1, 4), std::nullopt, {}},
      {CaptureTarget::window(99), std::nullopt, {}},
      {CaptureTarget::test_src(), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto jpeg = preview_jpeg(c.target);
    ASSERT_EQ(jpeg.has_value(), c.size.has_value()) << c.target.tag() << "/" << c.target.library_target();
    if (!jpeg) continue;
    const auto back = decode(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::pair(back->width, back->height), *c.size);
    // Scaled by the same function as the screenshot, so the difference left to measure is the JPEG
    // loss.
    const Image want = ::tavro::platform::displays::scale_image(rgba(c.source.first, c.source.second), back->width,
                                                                back->height);
    std::vector<std::uint8_t> want_rgb;
    for (std::size_t i = 0; i < want.rgba.size(); i += 4) want_rgb.insert(want_rgb.end(), &want.rgba[i], &want.rgba[i + 3]);
    EXPECT_GT(psnr(back->rgb, want_rgb), 28.0) << "what the screen shows, scaled; " << jpeg->size() << " bytes";
  }
  ::tavro::platform::displays::set_backend(nullptr);
}

}  // namespace
}  // namespace tavro::media::preview
