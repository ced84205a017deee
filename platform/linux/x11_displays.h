// Displays, windows and screenshots of an X11 display. Displays are the
// RandR monitors (the primary one is the main display and leads the list);
// the capture permission is granted whenever the X display can be opened.
#pragma once

#include "platform/displays.h"

namespace tavro::platform::linux_backend {

class X11Displays : public displays::Backend {
 public:
  std::optional<std::vector<displays::DisplayId>> active_display_list(uint32_t max_displays) override;
  displays::DisplayId main_display_id() override;
  int display_pixels_wide(displays::DisplayId display) override;
  int display_pixels_high(displays::DisplayId display) override;
  std::optional<displays::DisplayMode> display_mode(displays::DisplayId display) override;
  std::optional<int64_t> main_screen_maximum_frames_per_second() override;
  std::optional<std::vector<displays::WindowInfo>> window_list_info(uint32_t options, uint32_t relative_to) override;
  std::optional<displays::Image> display_image(displays::DisplayId display) override;
  std::optional<displays::Image> window_image(uint32_t window, uint32_t list_options, uint32_t image_options) override;
  bool preflight_screen_capture_access() override;
  bool request_screen_capture_access() override;
};

}  // namespace tavro::platform::linux_backend
