/*
 * Acts as a small X client that creates, moves, fills and removes top-level windows, so that
 * capture code has known content to find. One connection, with its root window, visual and
 * graphics context, is set up in the constructor and shared by all later calls. Changes to windows
 * end in a round trip to the server, so another client looking afterwards sees them done. Callers
 * check ok() first, since the drawing and window calls use the connection without testing it.
 */
#include "platform/linux/x11_painter.h"

#include "platform/linux/x11.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavro::platform::linux_backend {

X11Painter::X11Painter() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // xcb_connect reports failure through an error state on the object it returns, and that object
  // still has to be released. c_ then stays null, which is what ok() reports.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen that the display name selects, since the setup data lists the screens in
  // order.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  c_ = c;
  root_ = it.data->root;
  visual_ = it.data->root_visual;
  screen_w_ = it.data->width_in_pixels;
  screen_h_ = it.data->height_in_pixels;
  gc_ = xcb_generate_id(c_);
  // A graphics context fits drawables of the depth it was made for. Windows made here copy the
  // root's depth, so this one serves them all.
  xcb_create_gc(c_, gc_, root_, 0, nullptr);
}

X11Painter::~X11Painter() {
  if (c_) xcb_disconnect(c_);
}

void X11Painter::sync() {
  if (!c_) return;
  // The server handles one client's requests in order, so a reply to this cheap query proves that
  // the earlier ones were processed. The answer itself is unused.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

uint32_t X11Painter::create_window(int x, int y, int width, int height, const std::string& title,
                                   const std::string& app_class, pid_t pid, bool override_redirect) {
  const uint32_t w = xcb_generate_id(c_);
  make_window(w, x, y, width, height, title, app_class, pid, override_redirect);
  return w;
}

void X11Painter::reopen_window(uint32_t closed, int x, int y, int width, int height, const std::string& title,
                               const std::string& app_class, pid_t pid, bool override_redirect) {
  // The id must be free again and be one this connection was given; X rejects an id that is in use
  // or outside the client's range.
  make_window(closed, x, y, width, height, title, app_class, pid, override_redirect);
}

uint32_t X11Painter::number(uint32_t window) { return window_numbers(c_, {window}, true).front(); }

void X11Painter::make_window(uint32_t w, int x, int y, int width, int height, const std::string& title,
                             const std::string& app_class, pid_t pid, bool override_redirect) {
  // Values must follow the order of the mask bits, background pixel before override-redirect.
  const uint32_t values[] = {0, override_redirect ? 1u : 0u};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    visual_, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  auto intern = [&](const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet. Each lookup waits for its
    // reply.
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  };
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern("_NET_WM_NAME"), intern("UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.data());
  // WM_CLASS holds two strings, instance and class, each ended by a zero byte. "topapp" gives 6 +
  // 1 + 6 + 1 = 14 bytes.
  const std::string cls = app_class + '\0' + app_class + '\0';
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(cls.size()), cls.data());
  const uint32_t p = static_cast<uint32_t>(pid);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &p);
  // Mapped only after the properties are set, so the window already has its title, class and pid
  // when it appears.
  xcb_map_window(c_, w);
  sync();
}

void X11Painter::destroy_window(uint32_t window) {
  xcb_destroy_window(c_, window);
  sync();
}

void X11Painter::unmap_window(uint32_t window) {
  xcb_unmap_window(c_, window);
  sync();
}

void X11Painter::move_window(uint32_t window, int x, int y) {
  // Negative positions pass through the unsigned cast unchanged in their bits, and the server
  // reads them back as signed.
  const uint32_t v[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
  sync();
}

void X11Painter::paint(uint32_t window, const std::vector<uint8_t>& bgrx, int width, int height) {
  // PutImage requests are bounded in size: send a band of rows at a time.
  const uint32_t max_bytes = xcb_get_maximum_request_length(c_) * 4u - 64u;
  // A band is also capped at 4 MiB: at width 640 a row takes 2560 bytes, so at most 1638 rows go
  // at once. The width must be above 0, and bgrx must hold width * height * 4 bytes.
  const int rows = std::max(1, static_cast<int>(std::min<uint32_t>(max_bytes, 4u << 20) / (static_cast<uint32_t>(width) * 4u)));
  for (int y = 0; y < height; y += rows) {
    const int n = std::min(rows, height - y);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_, static_cast<uint16_t>(width), static_cast<uint16_t>(n), 0,
                  static_cast<int16_t>(y), 0, 24, static_cast<uint32_t>(width) * 4u * static_cast<uint32_t>(n),
                  bgrx.data() + static_cast<std::size_t>(y) * width * 4);
  }
  sync();
}

void X11Painter::fill(uint32_t window, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Bytes go in B, G, R order with an unused fourth, the layout that paint sends.
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0;
  }
  paint(window, px, width, height);
}

void X11Painter::warp_pointer(int x, int y) {
  // With no source window and the root as destination, the coordinates are absolute rather than
  // relative to the pointer.
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  sync();
}

std::vector<uint8_t> make_test_pattern(int width, int height, int phase) {
  static const uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                     {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  std::vector<uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = px.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      const int xs = x + phase;
      if (y < height / 2) {
        // Each bar is an eighth of the width and the remainder wraps the shift round. At width 640
        // and phase 80, column 0 gives 80 * 8 / 640 = 1, the second bar. The phase must not be
        // negative, or the index would be too.
        const auto& bar = bars[(static_cast<long>(xs) * 8 / width) % 8];
        p[0] = bar[2];
        p[1] = bar[1];
        p[2] = bar[0];
      } else {
        // A ramp with 16-pixel checks: detail a blurred picture would lose.
        const int ramp = ((xs + y) * 255 / (width + height)) & 0xFF;
        const bool check = ((xs / 16) + (y / 16)) % 2 == 0;
        p[0] = static_cast<uint8_t>(check ? ramp : 255 - ramp);
        p[1] = static_cast<uint8_t>(ramp);
        p[2] = static_cast<uint8_t>(check ? 64 : 192);
      }
      p[3] = 0;
    }
  }
  return px;
}

}  // namespace tavro::platform::linux_backend
