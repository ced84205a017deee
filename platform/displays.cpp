/*
 * Forwards display, window, screenshot and permission requests to the installed back end, and
 * resizes pictures by itself. Each forwarding call fetches the back end anew, so one installed
 * later takes effect from the next call. With none installed, the calls return an empty optional,
 * 0 or false. The resizing needs no back end and works on the pixels it is given.
 */
#include "platform/displays.h"

#include <algorithm>
#include <cmath>

#include "platform/backend_slot.h"

namespace tavro::platform::displays {

namespace {
BackendSlot<Backend> g_backend;
}  // namespace

void set_backend(std::shared_ptr<Backend> b) { g_backend.set(std::move(b)); }

std::shared_ptr<Backend> backend() { return g_backend.get(); }

std::optional<std::vector<DisplayId>> active_display_list(uint32_t max_displays) {
  // The local shared pointer keeps the back end alive until the call returns, even if set_backend
  // replaces it meanwhile. The calls below do the same.
  auto b = backend();
  return b ? b->active_display_list(max_displays) : std::nullopt;
}
DisplayId main_display_id() {
  auto b = backend();
  return b ? b->main_display_id() : 0;
}
int display_pixels_wide(DisplayId d) {
  auto b = backend();
  return b ? b->display_pixels_wide(d) : 0;
}
int display_pixels_high(DisplayId d) {
  auto b = backend();
  return b ? b->display_pixels_high(d) : 0;
}
std::optional<DisplayMode> display_mode(DisplayId d) {
  auto b = backend();
  return b ? b->display_mode(d) : std::nullopt;
}
std::optional<int64_t> main_screen_maximum_frames_per_second() {
  auto b = backend();
  return b ? b->main_screen_maximum_frames_per_second() : std::nullopt;
}
std::optional<std::vector<WindowInfo>> window_list_info(uint32_t options, uint32_t relative_to) {
  auto b = backend();
  return b ? b->window_list_info(options, relative_to) : std::nullopt;
}
std::optional<Image> display_image(DisplayId d) {
  auto b = backend();
  return b ? b->display_image(d) : std::nullopt;
}
std::optional<Image> window_image(uint32_t window, uint32_t list_options, uint32_t image_options) {
  auto b = backend();
  return b ? b->window_image(window, list_options, image_options) : std::nullopt;
}
bool preflight_screen_capture_access() {
  auto b = backend();
  return b && b->preflight_screen_capture_access();
}
bool request_screen_capture_access() {
  auto b = backend();
  return b && b->request_screen_capture_access();
}

Image scale_image(const Image& src, int width, int height) {
  Image out;
  if (width <= 0 || height <= 0) return out;
  out.width = width;
  out.height = height;
  out.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  // Too few bytes for the stated size would make the lookups below read past the end, so such a
  // source gives a zeroed, fully transparent picture of the requested size.
  if (src.width <= 0 || src.height <= 0 || src.rgba.size() < static_cast<std::size_t>(src.width) * src.height * 4) {
    return out;
  }
  const double sx = static_cast<double>(src.width) / width, sy = static_cast<double>(src.height) / height;
  for (int y = 0; y < height; ++y) {
    // Pixel centres are mapped, not corners. Going from 4 rows to 2, row 0 lands at 0.5 * 2 - 0.5
    // = 0.5, an even mix of rows 0 and 1. Going from 2 to 4 it lands at -0.25, which the clamp
    // turns into 0.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, src.height - 1.0);
    // On the last row y1 equals y0, so the lookup stays inside the picture.
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, src.height - 1);
    const double wy = fy - y0;
    for (int x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, src.width - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, src.width - 1);
      const double wx = fx - x0;
      auto px = [&](int xx, int yy, int c) {
        return static_cast<double>(src.rgba[(static_cast<std::size_t>(yy) * src.width + xx) * 4 + c]);
      };
      for (int c = 0; c < 4; ++c) {
        const double top = px(x0, y0, c) * (1 - wx) + px(x1, y0, c) * wx;
        const double bottom = px(x0, y1, c) * (1 - wx) + px(x1, y1, c) * wx;
        // The weights add up to 1, so the rounded result stays within 0..255. Alpha is blended
        // like the colours, without premultiplying.
        out.rgba[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
            static_cast<uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
  return out;
}

}  // namespace tavro::platform::displays
