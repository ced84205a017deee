// Displays, windows, screenshots and the screen-capture permission, as the
// media subsystem and the windows ask for them: the active display list, the
// main display, a display's size and mode, the main screen's highest frame
// rate, the window list as one dictionary per window, and pictures of a
// display or a window.
//
//   auto ids = displays::active_display_list(16);             // nullopt: the call failed
//   auto info = displays::window_list_info(displays::kOptionOnScreenOnly |
//                                          displays::kOptionExcludeDesktopElements, 0);
//   for (auto& w : *info) if (auto* n = std::get_if<int64_t>(&w[displays::kWindowNumber])) ...
//
// Without an installed back end every call answers "nothing": no displays,
// no windows, no pictures, no permission.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavro::platform::displays {

using DisplayId = uint32_t;

struct DisplayMode {
  int pixel_width = 0;
  int pixel_height = 0;
  double refresh_rate = 0;  // Hz; 0 when the display does not say
};

// 8-bit RGBA, rows top first, tightly packed.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Keys of a window's dictionary. A key may be missing, and a value may be of
// another type than expected; readers must cope.
inline constexpr const char* kWindowNumber = "kCGWindowNumber";      // int64_t
inline constexpr const char* kWindowLayer = "kCGWindowLayer";        // int64_t
inline constexpr const char* kWindowOwnerPID = "kCGWindowOwnerPID";  // int64_t
inline constexpr const char* kWindowOwnerName = "kCGWindowOwnerName";  // std::string
inline constexpr const char* kWindowName = "kCGWindowName";          // std::string
inline constexpr const char* kWindowBoundsX = "X";                   // int64_t, root coordinates
inline constexpr const char* kWindowBoundsY = "Y";
inline constexpr const char* kWindowBoundsWidth = "Width";
inline constexpr const char* kWindowBoundsHeight = "Height";

using InfoValue = std::variant<int64_t, double, std::string>;
using WindowInfo = std::map<std::string, InfoValue>;

// Window list options.
enum : uint32_t {
  kOptionAll = 0,
  kOptionOnScreenOnly = 1u << 0,
  kOptionOnScreenAboveWindow = 1u << 1,
  kOptionOnScreenBelowWindow = 1u << 2,
  kOptionIncludingWindow = 1u << 3,
  kOptionExcludeDesktopElements = 1u << 4,
};

// Window image options (accepted; pictures are always of the window's bounds
// at one pixel per point).
enum : uint32_t {
  kImageBoundsIgnoreFraming = 1u << 0,
  kImageNominalResolution = 1u << 4,
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::optional<std::vector<DisplayId>> active_display_list(uint32_t max_displays) = 0;
  virtual DisplayId main_display_id() = 0;
  virtual int display_pixels_wide(DisplayId display) = 0;
  virtual int display_pixels_high(DisplayId display) = 0;
  virtual std::optional<DisplayMode> display_mode(DisplayId display) = 0;
  virtual std::optional<int64_t> main_screen_maximum_frames_per_second() = 0;
  // Front to back. relative_to is the window of the "above", "below" and
  // "including" options.
  virtual std::optional<std::vector<WindowInfo>> window_list_info(uint32_t options, uint32_t relative_to) = 0;
  virtual std::optional<Image> display_image(DisplayId display) = 0;
  virtual std::optional<Image> window_image(uint32_t window, uint32_t list_options, uint32_t image_options) = 0;
  virtual bool preflight_screen_capture_access() = 0;
  // Asks for the permission; the answer may come later (false until then).
  virtual bool request_screen_capture_access() = 0;
};

void set_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

std::optional<std::vector<DisplayId>> active_display_list(uint32_t max_displays);
DisplayId main_display_id();
int display_pixels_wide(DisplayId display);
int display_pixels_high(DisplayId display);
std::optional<DisplayMode> display_mode(DisplayId display);
std::optional<int64_t> main_screen_maximum_frames_per_second();
std::optional<std::vector<WindowInfo>> window_list_info(uint32_t options, uint32_t relative_to);
std::optional<Image> display_image(DisplayId display);
std::optional<Image> window_image(uint32_t window, uint32_t list_options, uint32_t image_options);
bool preflight_screen_capture_access();
bool request_screen_capture_access();

// Draws an image into a width x height RGBA bitmap (bilinear, each output
// pixel from the 2x2 source pixels around its centre).
Image scale_image(const Image& image, int width, int height);

}  // namespace tavro::platform::displays
