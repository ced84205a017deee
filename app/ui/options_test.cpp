/*
 * Pins the label tables, parsing fallbacks and bit rates with literal expected values, so a change
 * to a factor, floor or gap shows up as a failing row. The environment cases go through
 * default_encoder_for, which takes the value as an argument, so the tests never touch the process
 * environment.
 */
#include "app/ui/options.h"

#include <gtest/gtest.h>

namespace tavro::ui {
namespace {

using Labels = std::vector<std::string>;

// The bit rate each offered size, frame rate and quality word asks of the encoder.
TEST(Options, BitrateForEverySizeRateAndQuality) {
  struct Row {
    Size size;
    std::uint32_t fps;
    std::uint32_t baixo, medio, alto;
  };
  // The small sizes sit on the floors 2500, 4000 and 6000. At 2560x1440 and 120, "médio" computes
  // to 53084, is capped at 50000 and then held 1500 below the equally capped "alto", giving 48500.
  const Row rows[] = {
      {{854, 480}, 30, 2500, 4000, 6000},      {{854, 480}, 60, 2500, 4000, 6000},
      {{854, 480}, 120, 3400, 5900, 10800},    {{1280, 720}, 30, 2500, 4000, 6000},
      {{1280, 720}, 60, 3800, 6600, 12100},    {{1280, 720}, 120, 7700, 13200, 24300},
      {{1920, 1080}, 30, 4300, 7400, 13600},   {{1920, 1080}, 60, 8700, 14900, 27300},
      {{1920, 1080}, 120, 17400, 29800, 50000}, {{2560, 1440}, 30, 7700, 13200, 24300},
      {{2560, 1440}, 60, 15400, 26500, 48600}, {{2560, 1440}, 120, 30900, 48500, 50000},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, since the same expectations run for all rows.
    SCOPED_TRACE(testing::Message() << r.size.width << "x" << r.size.height << "@" << r.fps);
    EXPECT_EQ(bitrate_kbps(r.size, r.fps, "baixo"), r.baixo);
    EXPECT_EQ(bitrate_kbps(r.size, r.fps, "médio"), r.medio);
    EXPECT_EQ(bitrate_kbps(r.size, r.fps, "alto"), r.alto);
    // Unknown quality words are "médio".
    EXPECT_EQ(bitrate_kbps(r.size, r.fps, "ultra"), r.medio);
  }
}

TEST(Options, OfferedResolutionsAndRates) {
  EXPECT_EQ(resolution_options(1280, 800), (Labels{"480p", "720p"}));
  EXPECT_EQ(resolution_options(2560, 1440), (Labels{"480p", "720p", "1080p", "1440p"}));
  // The edge of the 8-pixel tolerance: 1912 + 8 reaches 1920, while 1911 + 8 in the next check
  // falls one short.
  EXPECT_EQ(resolution_options(1912, 1072), (Labels{"480p", "720p", "1080p"}));
  EXPECT_EQ(resolution_options(1911, 1072), (Labels{"480p", "720p"}));
  EXPECT_EQ(resolution_options(640, 480), (Labels{"480p"}));

  EXPECT_EQ(fps_options(60), (Labels{"30", "60"}));
  EXPECT_EQ(fps_options(30), (Labels{"30"}));
  EXPECT_EQ(fps_options(24), (Labels{"30"}));
  EXPECT_EQ(fps_options(144), (Labels{"30", "60", "120"}));

  EXPECT_EQ(pick_fps("120", 60), "60");
  EXPECT_EQ(pick_fps("120", 30), "30");
  // No offered rate is as low as 15, so the starting value "30" remains.
  EXPECT_EQ(pick_fps("15", 60), "30");
  EXPECT_EQ(pick_fps("abc", 60), "30");
  EXPECT_EQ(pick_fps("+60", 144), "60");
}

TEST(Options, LabelsToValues) {
  EXPECT_EQ(resolution_of("720p"), (Size{1280, 720}));
  EXPECT_EQ(resolution_of("4K"), (Size{3840, 2160}));
  EXPECT_EQ(resolution_of("2560x1440"), (Size{2560, 1440}));
  // This label is not in the size table; it gets its value from the fallback, as "junk" does.
  EXPECT_EQ(resolution_of("1920x1080"), (Size{1920, 1080}));
  EXPECT_EQ(resolution_of("junk"), (Size{1920, 1080}));
  EXPECT_EQ(fps_of("+60"), 60u);
  EXPECT_EQ(fps_of("6 0"), 30u);
  EXPECT_EQ(fps_of(""), 30u);
  EXPECT_EQ(quality_word(std::nullopt), "médio");
  EXPECT_EQ(quality_word("alto"), "alto");
  // Quality words are matched case-sensitively, unlike the encoder names below.
  EXPECT_EQ(quality_word("Alto"), "médio");
}

TEST(Options, EncoderFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> env;
    bool offered;
    std::string_view want;
  };
  // "  AV1 " covers trimming and case folding, and falls back to "GPU" when "GPU+" is not offered.
  // "h264" stays "GPU" even when it is, while the unknown "vp9" follows the offer.
  const Case cases[] = {
      {std::nullopt, false, "GPU"}, {std::nullopt, true, "GPU+"}, {"  AV1 ", false, "GPU"},
      {"av1", true, "GPU+"},        {"x264", false, "CPU"},       {"CPU", true, "CPU"},
      {"h264", true, "GPU"},        {"gpuplus", true, "GPU+"},    {"vp9", true, "GPU+"},
      {"vp9", false, "GPU"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_encoder_for(c.env, c.offered), c.want) << (c.env ? *c.env : "-");
}

TEST(Options, SelectByLabel) {
  Select s{kFpsLabels, 0};
  s.select_label("120");
  EXPECT_EQ(s.text(), "120");
  // "90" is not in the list, so the index set by "120" must be cleared and text_or must use its
  // fallback.
  s.select_label("90");
  EXPECT_FALSE(s.index.has_value());
  EXPECT_EQ(s.text_or("30"), "30");
}

}  // namespace
}  // namespace tavro::ui
