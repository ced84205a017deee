/*
 * Runs the display functions with and without an installed back end and checks image scaling. The
 * back end set by set_backend stays in force until it is replaced, so the second test installs a
 * synthetic one, reads its state back through the free functions, and removes it at the end. The
 * scaling test builds its own pixels and installs nothing.
 */
#include "platform/displays.h"

#include <gtest/gtest.h>

#include "platform/synthetic/synthetic_displays.h"

namespace tavro::platform::displays {
namespace {

TEST(Displays, WithoutABackEndNothingIsThere) {
  // Makes the result independent of a back end that an earlier test may have left installed.
  set_backend(nullptr);
  EXPECT_FALSE(active_display_list(16));
  EXPECT_EQ(main_display_id(), 0u);
  EXPECT_EQ(display_pixels_wide(1), 0);
  EXPECT_FALSE(display_mode(1));
  EXPECT_FALSE(window_list_info(kOptionOnScreenOnly, 0));
  EXPECT_FALSE(display_image(1));
  EXPECT_FALSE(preflight_screen_capture_access());
  EXPECT_FALSE(request_screen_capture_access());
}

TEST(Displays, CallsReachTheInstalledBackEnd) {
  auto b = std::make_shared<synthetic::SyntheticDisplays>();
  synthetic::SyntheticDisplays::State s;
  s.displays = std::vector<synthetic::SyntheticDisplays::Display>{{3, 1440, 900, DisplayMode{2880, 1800, 59.94}, {}}};
  s.main = 3;
  s.windows = std::vector<WindowInfo>{{{kWindowNumber, int64_t{12}}, {kWindowLayer, std::string("odd")}}};
  s.permission = false;
  b->set(s);
  set_backend(b);
  EXPECT_EQ(active_display_list(16), (std::vector<DisplayId>{3}));
  EXPECT_EQ(display_pixels_wide(3), 1440);
  EXPECT_DOUBLE_EQ(display_mode(3)->refresh_rate, 59.94);
  EXPECT_EQ(std::get<int64_t>(window_list_info(0, 0)->at(0).at(kWindowNumber)), 12);
  EXPECT_FALSE(request_screen_capture_access());
  EXPECT_EQ(b->permission_requests(), 1);
  set_backend(nullptr);
}

TEST(Displays, ScaleImageKeepsFlatColoursAndHalvesAverages) {
  Image img{4, 2, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The left half is 0 and the right half 200. At 2x1 each output pixel covers a 2x2 block of
      // one colour, so nothing mixes; at 1x1 the average is (4*0 + 4*200) / 8 = 100.
      const uint8_t v = x < 2 ? 0 : 200;
      img.rgba.insert(img.rgba.end(), {v, v, v, 255});
    }
  }
  Image half = scale_image(img, 2, 1);
  ASSERT_EQ(half.rgba.size(), 8u);
  EXPECT_EQ(half.rgba[0], 0);
  EXPECT_EQ(half.rgba[4], 200);
  EXPECT_EQ(half.rgba[3], 255);
  Image one = scale_image(img, 1, 1);
  EXPECT_EQ(one.rgba[0], 100);
  EXPECT_TRUE(scale_image(img, 0, 5).rgba.empty());
}

}  // namespace
}  // namespace tavro::platform::displays
