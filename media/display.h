// Facts about displays: pixel size, refresh rate, and the fitting of a
// requested video size to the aspect of the display being shared.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "media/targets.h"

namespace tavro::media::display {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;  // whole hertz; 0 when unknown
  bool operator==(const DisplayMode&) const = default;
};

// Absent for a display smaller than 320 x 240 (or one that does not exist).
std::optional<DisplayMode> display_mode(std::uint32_t display_id);

// The main display, with the refresh rate raised to the main screen's
// highest rate and snapped to a standard rate (0 counts as 60).
std::optional<DisplayMode> main_display_mode();

// The width and height to encode for this source: a display whose aspect
// differs by 1 % or more keeps the height and gets the display's aspect (a
// multiple of 8, at most 4096 wide).
std::pair<std::uint32_t, std::uint32_t> fit_to_source(const targets::CaptureTarget& target, std::uint32_t width,
                                                      std::uint32_t height);

}  // namespace tavro::media::display
