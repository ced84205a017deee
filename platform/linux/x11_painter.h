// Test and benchmark help: puts windows with known pictures on an X display.
//
//   X11Painter p;                                  // connects to $DISPLAY
//   auto w = p.create_window(0, 0, 640, 480, "pattern", "painter-app", getpid());
//   p.paint(w, bgrx_pixels, 640, 480);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tavro::platform::linux_backend {

class X11Painter {
 public:
  // Connects to $DISPLAY; ok() tells whether that worked.
  X11Painter();
  ~X11Painter();
  X11Painter(const X11Painter&) = delete;
  X11Painter& operator=(const X11Painter&) = delete;

  bool ok() const { return c_ != nullptr; }
  int screen_width() const { return screen_w_; }
  int screen_height() const { return screen_h_; }

  // A mapped top-level window; override_redirect keeps a window manager's hands off.
  uint32_t create_window(int x, int y, int width, int height, const std::string& title, const std::string& app_class,
                         pid_t pid, bool override_redirect = true);
  // A new window under the id of one destroyed before, as X gives an id out
  // again once it is free (to a program started anew, say).
  void reopen_window(uint32_t closed, int x, int y, int width, int height, const std::string& title,
                     const std::string& app_class, pid_t pid, bool override_redirect = true);
  void destroy_window(uint32_t window);
  // Takes a window off the screen as minimising does: it stays, showing nothing.
  void unmap_window(uint32_t window);
  // The number that the capture back ends know the window by (x11.h).
  uint32_t number(uint32_t window);
  void move_window(uint32_t window, int x, int y);
  // Draws a BGRX picture of the window's size into it and waits until the
  // server has done so.
  void paint(uint32_t window, const std::vector<uint8_t>& bgrx, int width, int height);
  void fill(uint32_t window, int width, int height, uint8_t r, uint8_t g, uint8_t b);
  // Moves the pointer to root coordinates.
  void warp_pointer(int x, int y);
  void sync();

 private:
  void make_window(uint32_t id, int x, int y, int width, int height, const std::string& title,
                   const std::string& app_class, pid_t pid, bool override_redirect);

  xcb_connection_t* c_ = nullptr;
  uint32_t root_ = 0;
  uint32_t visual_ = 0;
  uint32_t gc_ = 0;
  int screen_w_ = 0, screen_h_ = 0;
};

// A test picture: colour bars over a diagonal ramp, fine enough to be told
// apart after compression and shifted by `phase` for moving content.
std::vector<uint8_t> make_test_pattern(int width, int height, int phase = 0);

}  // namespace tavro::platform::linux_backend
