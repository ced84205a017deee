/*
 * Reads display modes from the platform layer and bends a requested video size to a display's
 * shape. Each mode query first ensures the display backend. The main display's query builds on the
 * general one and adjusts only the refresh rate; the fitting uses whichever suits the target and
 * needs only its width and height.
 */
#include "media/display.h"

#include <cmath>
#include <limits>

#include "media/platform_backends.h"
#include "platform/displays.h"

namespace tavro::media::display {

namespace displays = ::tavro::platform::displays;

namespace {

// Rates outside the bands pass unchanged: 59 becomes 60, but 62 stays 62.
std::uint32_t snap_refresh(std::uint32_t hz) {
  struct Band {
    std::uint32_t lo, hi, to;
  };
  static constexpr Band kBands[] = {{58, 61, 60},   {71, 73, 72},    {74, 76, 75},    {89, 91, 90},   {98, 101, 100},
                                    {118, 122, 120}, {143, 144, 144}, {164, 166, 165}, {239, 240, 240}};
  if (hz == 0) return 60;
  for (const auto& b : kBands) {
    if (hz >= b.lo && hz <= b.hi) return b.to;
  }
  return hz;
}

// ((num + den / 2) / den + 4) rounded down to a multiple of 8, at least 8.
std::uint32_t scaled_multiple_of_8(std::uint64_t num, std::uint64_t den) {
  // Adding 4 before the division picks the nearest multiple: 1731 gives 1728, 1732 gives 1736.
  const std::uint64_t v = ((num + den / 2) / den + 4) / 8 * 8;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(8, std::min<std::uint64_t>(v, 0xFFFFFFF8u)));
}

}  // namespace

std::optional<DisplayMode> display_mode(std::uint32_t display_id) {
  ensure_display_backend();
  const int lw = displays::display_pixels_wide(display_id);
  const int lh = displays::display_pixels_high(display_id);
  DisplayMode m{static_cast<std::uint32_t>(std::max(lw, 0)), static_cast<std::uint32_t>(std::max(lh, 0)), 0};
  if (auto mode = displays::display_mode(display_id)) {
    // The mode's pixel size counts only when neither side is below the plain query's.
    if (mode->pixel_width >= lw && mode->pixel_height >= lh) {
      m.width = static_cast<std::uint32_t>(mode->pixel_width);
      m.height = static_cast<std::uint32_t>(mode->pixel_height);
    }
    const double r = std::round(mode->refresh_rate);
    // A NaN fails the comparison and becomes 0, so the cast stays in range.
    m.refresh = r > 0 && r < 4294967295.0 ? static_cast<std::uint32_t>(r) : 0;
  }
  if (m.width < 320 || m.height < 240) return std::nullopt;
  return m;
}

std::optional<DisplayMode> main_display_mode() {
  ensure_display_backend();
  auto m = display_mode(displays::main_display_id());
  if (!m) return std::nullopt;
  if (auto max = displays::main_screen_maximum_frames_per_second()) {
    if (*max >= 0 && *max <= std::numeric_limits<std::uint32_t>::max() &&
        static_cast<std::uint32_t>(*max) > m->refresh) {
      m->refresh = static_cast<std::uint32_t>(*max);
    }
  }
  m->refresh = snap_refresh(m->refresh);
  return m;
}

std::pair<std::uint32_t, std::uint32_t> fit_to_source(const targets::CaptureTarget& target, std::uint32_t width,
                                                      std::uint32_t height) {
  if (!target.is_display()) return {width, height};
  auto mode = target.id == 0 ? main_display_mode() : display_mode(target.id);
  if (!mode || width == 0 || height == 0 || mode->width == 0 || mode->height == 0) return {width, height};
  const std::uint64_t mw = mode->width, mh = mode->height, w = width, h = height;
  // Cross-multiplied to stay in integers: 1920 x 1080 on a 2560 x 1600 display falls outside and
  // becomes 1728 x 1080.
  if (mw * h * 100 < mh * w * 101 && mw * h * 100 > mh * w * 99) return {width, height};
  const std::uint32_t w2 = scaled_multiple_of_8(mw * h, mh);
  // Past the cap the height shrinks instead: 2560 x 1440 on a 5120 x 1440 display gives 4096 x
  // 1152.
  if (w2 > 4096) return {4096, scaled_multiple_of_8(mh * 4096, mw)};
  return {w2, height};
}

}  // namespace tavro::media::display
