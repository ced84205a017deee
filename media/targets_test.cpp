/*
 * Checks the source list, its names and filters, and the display mode and size fitting functions,
 * against made-up screens. The fixture installs a synthetic backend, each test describes displays
 * and windows through set, and the functions under test then read that state. The state stays
 * until the next set, which one test relies on after its loop. The last test needs no backend, as
 * it looks only at CaptureTarget values.
 */
#include "media/targets.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/display.h"
#include "platform/synthetic/synthetic_displays.h"

namespace tavro::media {
namespace {

using ::tavro::platform::displays::DisplayMode;
using ::tavro::platform::displays::WindowInfo;
using ::tavro::platform::synthetic::SyntheticDisplays;
using targets::CaptureSource;
using targets::CaptureTarget;

class Displays : public ::testing::Test {
 protected:
  void SetUp() override { ::tavro::platform::displays::set_backend(backend_); }
  // Undoes SetUp, so the synthetic backend does not stay installed after the test that made it.
  void TearDown() override { ::tavro::platform::displays::set_backend(nullptr); }
  void set(SyntheticDisplays::State s) { backend_->set(std::move(s)); }

  static SyntheticDisplays::Display display(std::uint32_t id, int w, int h, std::optional<DisplayMode> mode = {}) {
    return {id, w, h, mode, std::nullopt};
  }
  // Builds a record that passes the filter unless an argument spoils it: layer 0 by default, and
  // no layer key at all when layer is nullopt.
  static WindowInfo window(std::int64_t number, std::int64_t pid, std::string title, std::string owner = "app",
                           std::optional<std::int64_t> layer = 0) {
    // The keys are spelled out here, so they must equal the constants that the code under test
    // looks up.
    WindowInfo w{{"kCGWindowNumber", number}, {"kCGWindowOwnerPID", pid}, {"kCGWindowName", std::move(title)},
                 {"kCGWindowOwnerName", std::move(owner)}};
    if (layer) w["kCGWindowLayer"] = *layer;
    return w;
  }

  std::shared_ptr<SyntheticDisplays> backend_ = std::make_shared<SyntheticDisplays>();
};

TEST_F(Displays, NoDisplayListGivesOnePrincipalEntry) {
  // Runs once with no list and once with a list that is present but empty; both must end in the
  // same id 0 entry.
  for (auto list : {std::optional<std::vector<SyntheticDisplays::Display>>(),
                    std::optional<std::vector<SyntheticDisplays::Display>>(std::vector<SyntheticDisplays::Display>{})}) {
    set({.displays = list, .windows = std::nullopt});
    const CaptureSource principal{CaptureTarget::display(0, 0), "Principal"};
    EXPECT_EQ(targets::list_capture_sources(), std::vector<CaptureSource>{principal});
    EXPECT_EQ(targets::primary_capture(), principal);
  }
}

TEST_F(Displays, DisplaysAreNamedAroundTheMainOne) {
  set({.displays = std::vector{display(11, 800, 600), display(22, 800, 600), display(33, 800, 600)}, .main = 22});
  // The main display sits in the middle on purpose: entries keep the list's order, and only the
  // name marks the main one.
  const std::vector<CaptureSource> want = {{CaptureTarget::display(0, 11), "Tela 2"},
                                           {CaptureTarget::display(1, 22), "Principal"},
                                           {CaptureTarget::display(2, 33), "Tela 3"}};
  EXPECT_EQ(targets::list_capture_sources(), want);
  // The default source goes by position, not by name, so here it is Tela 2 and not Principal.
  EXPECT_EQ(targets::primary_capture(), want[0]) << "the first display entry";
}

TEST_F(Displays, WindowsThatCannotBeSharedAreLeftOut) {
  const std::int64_t me = getpid();
  // Exactly at the name limit in characters but over it in bytes, so a limit counted in bytes
  // would wrongly shorten it.
  const std::string t28 = "ABCDEFGHIJKLMNOPQRSTUVWXYZáé";  // 28 characters, 30 bytes
  WindowInfo no_layer = window(9, 500, "no layer");
  no_layer.erase("kCGWindowLayer");
  WindowInfo odd_layer = window(10, 500, "unreadable layer");
  // A string where a number belongs: the layer reads as nullopt, which must not reject the window.
  odd_layer["kCGWindowLayer"] = std::string("x");
  set({.displays = std::vector{display(1, 800, 600)},
       .main = 1,
       .windows = std::vector<WindowInfo>{
           window(2, me, "mine"),
           window(3, 0, "pid zero"),
           window(4, 500, "menu", "app", 25),
           window(0, 500, "number zero"),
           window(5, 500, "   ", "Owner Name"),
           window(6, 500, "", ""),
           window(7, 500, t28),
           window(8, 500, t28 + "ç"),
           window(11, 500, std::string(256, 'x'), "Long Title App"),
           no_layer,
           odd_layer,
       }});
  const auto list = targets::list_capture_sources();
  std::vector<std::pair<std::uint64_t, std::string>> windows;
  for (const auto& s : list) {
    if (s.target.is_window()) windows.emplace_back(s.target.number, s.name);
  }
  // Left out are the test's own window, pid 0, layer 25, number 0, and number 6, which has neither
  // title nor owner. Number 5 has a blank title and takes its owner's name. Number 8 has 29
  // characters and is cut to 28. The title of number 11 is 256 bytes, one over the limit, so it
  // reads as empty and the owner steps in. The order is that of the window list, which is why 9
  // and 10 come last.
  const std::vector<std::pair<std::uint64_t, std::string>> want = {{5, "Owner Name"},
                                                                    {7, t28},
                                                                    {8, t28 + "…"},
                                                                    {11, "Long Title App"},
                                                                    {9, "no layer"},
                                                                    {10, "unreadable layer"}};
  EXPECT_EQ(windows, want);
  // The window list must follow the displays, not replace them.
  EXPECT_TRUE(list.front().target.is_display());
}

TEST_F(Displays, ModesAndRefreshSnapping) {
  struct Case {
    int logical_w, logical_h;
    std::optional<DisplayMode> mode;
    std::optional<std::int64_t> screen_max;
    std::optional<display::DisplayMode> want;
  };
  // Rates near a common one are expected to snap: 59.94 to 60, 119 to 120, 75.2 to 75, while 200
  // stays. A rate of 0 takes the screen's maximum of 120, and with no mode at all 60 is expected.
  // The size is the mode's when that is larger, 2560 x 1440 over 1280 x 720, and the logical one
  // when the mode is smaller.
  const Case cases[] = {
      {1280, 720, DisplayMode{2560, 1440, 59.94}, std::nullopt, display::DisplayMode{2560, 1440, 60}},
      {1920, 1080, DisplayMode{1920, 1080, 0}, 120, display::DisplayMode{1920, 1080, 120}},
      {1920, 1080, DisplayMode{1920, 1080, 119}, std::nullopt, display::DisplayMode{1920, 1080, 120}},
      {1920, 1080, DisplayMode{1920, 1080, 200}, std::nullopt, display::DisplayMode{1920, 1080, 200}},
      {1920, 1080, DisplayMode{1280, 720, 75.2}, std::nullopt, display::DisplayMode{1920, 1080, 75}},
      {1920, 1080, std::nullopt, std::nullopt, display::DisplayMode{1920, 1080, 60}},
      {300, 200, DisplayMode{300, 200, 60}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set({.displays = std::vector{display(4, c.logical_w, c.logical_h, c.mode)}, .main = 4, .main_screen_max_fps = c.screen_max});
    EXPECT_EQ(display::main_display_mode(), c.want) << c.logical_w << "x" << c.logical_h;
  }
  // Still reads the state set by the last case, so the order of the cases matters: the 300 x 200
  // one must stay last.
  EXPECT_EQ(display::display_mode(4), std::nullopt) << "300 x 200 is too small";
}

TEST_F(Displays, FitToSourceTable) {
  struct Case {
    std::uint32_t mw, mh, w, h, want_w, want_h;
  };
  // Each row is the display's size, the size asked for and the size expected. For 1920 x 1200 the
  // height of 1080 is kept and the width becomes 1080 x 1920 / 1200 = 1728. For 3440 x 1440 the
  // width would be 2160 x 3440 / 1440 = 5160, so it is held to 4096; the height in proportion is
  // about 1714, and 1712 is expected. A zero width comes back unchanged.
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 1920, 1080},  // same aspect
      {1920, 1200, 1920, 1080, 1728, 1080},
      {3440, 1440, 3840, 2160, 4096, 1712},  // capped
      {300, 200, 1280, 720, 1280, 720},      // mode absent
      {1920, 1080, 0, 720, 0, 720},
  };
  for (const auto& c : cases) {
    set({.displays = std::vector{display(7, static_cast<int>(c.mw), static_cast<int>(c.mh))}, .main = 7});
    EXPECT_EQ(display::fit_to_source(CaptureTarget::display(0, 7), c.w, c.h), std::make_pair(c.want_w, c.want_h))
        << c.mw << "x" << c.mh << " asked " << c.w << "x" << c.h;
    EXPECT_EQ(display::fit_to_source(CaptureTarget::display(0, 0), c.w, c.h), std::make_pair(c.want_w, c.want_h))
        << "id 0 is the main display";
    // Windows and the test source have no display to fit, so the size asked for must come back
    // whatever screen is set.
    EXPECT_EQ(display::fit_to_source(CaptureTarget::window(5), c.w, c.h), std::make_pair(c.w, c.h));
    EXPECT_EQ(display::fit_to_source(CaptureTarget::test_src(), c.w, c.h), std::make_pair(c.w, c.h));
  }
}

TEST(CaptureTarget, EqualityAndLibraryArguments) {
  EXPECT_EQ(CaptureTarget::display(1, 5), CaptureTarget::display(1, 5));
  // The same display id at another position is a different target.
  EXPECT_NE(CaptureTarget::display(1, 5), CaptureTarget::display(0, 5));
  EXPECT_NE(CaptureTarget::window(5), CaptureTarget::display(0, 5));
  EXPECT_EQ(CaptureTarget::test_src(), CaptureTarget::test_src());
  // The enum's numbers go to the capture library as they are, so renumbering Kind must fail here.
  EXPECT_EQ(CaptureTarget::window(77).tag(), 1u);
  EXPECT_EQ(CaptureTarget::window(77).library_target(), 77u);
  // The library gets the display id, not the position in the list.
  EXPECT_EQ(CaptureTarget::display(3, 9).library_target(), 9u);
  EXPECT_EQ(CaptureTarget::test_src().tag(), 2u);
}

}  // namespace
}  // namespace tavro::media
