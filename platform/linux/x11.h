// X11 access shared by the capture, list and screenshot back ends: one
// connection per user (xcb is thread-safe, but each capture keeps its own so
// a slow one never holds up another), RandR monitors as displays, top-level
// windows, screen grabs through MIT-SHM (plain GetImage where shared memory
// is not available) and the cursor image through XFixes.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform::linux_backend {

class XConnection {
 public:
  // Connects to $DISPLAY. nullptr with *error set when that fails.
  static std::shared_ptr<XConnection> open(std::string* error);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* raw() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool has_shm() const { return has_shm_; }
  bool has_xfixes() const { return has_xfixes_; }
  bool has_randr() const { return has_randr_; }
  // The connection broke (server gone).
  bool failed() const { return xcb_connection_has_error(c_) != 0; }
  xcb_atom_t atom(const char* name);

 private:
  XConnection() = default;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  bool has_shm_ = false;
  bool has_xfixes_ = false;
  bool has_randr_ = false;
};

struct Monitor {
  uint32_t id = 0;       // the RandR output's id (stable while it is connected)
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  int mode_width = 0, mode_height = 0;  // of the output's current mode; 0 when unknown
  double refresh_hz = 0;                // 0 when the mode gives no timing
};

// Active monitors, the primary one flagged (the first when none is) and
// leading the list: it is the main display. Without RandR, the whole screen
// as one monitor with id 1.
std::vector<Monitor> list_monitors(XConnection& x);

// Stacking layers given to windows: the system's window layers have no X11
// counterpart, so a layer is derived from the window's type.
inline constexpr int32_t kLayerNormal = 0;
inline constexpr int32_t kLayerDesktop = -2147483623;
inline constexpr int32_t kLayerDock = 20;
inline constexpr int32_t kLayerPopup = 101;

struct TopWindow {
  uint32_t id = 0;       // the X window id
  uint32_t number = 0;   // the window's number (below)
  std::string title;     // _NET_WM_NAME, else WM_NAME
  std::string app_name;  // the class part of WM_CLASS
  int32_t pid = 0;       // _NET_WM_PID; 0 when the client did not say
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  int32_t layer = kLayerNormal;
  bool on_screen = false;
};

// Top-level windows, front to back: the window manager's client list when
// there is one, else the root's children. Each is given its number.
std::vector<TopWindow> list_windows(XConnection& x, bool on_screen_only);

// Window numbers. X gives the id of a closed window out again (a client
// that connects anew gets the ids of the one before it), so an id names a
// window only for a while. A window is named by a number kept on the window
// itself, in its property _TAVRO_WINDOW_NUMBER, which goes with it: a window
// that takes the id of a closed one has no number, and gets a new one. The
// number is an atom interned under a name of its own: the server never
// frees or reuses an atom while it runs, so no two windows ever get the same
// number, and every process, and every copy of this code (the capture
// library has its own), reads the same number on the same window.
//
// The numbers of these windows, in their order; a window without one is
// given one when `assign` is set. 0 for a window that is gone (or, without
// `assign`, has no number).
std::vector<uint32_t> window_numbers(xcb_connection_t* c, const std::vector<xcb_window_t>& windows, bool assign);
// The top-level window (one that list_windows may list) with that number;
// nullopt when no window has it, which is also the case once it has closed.
std::optional<xcb_window_t> find_window(XConnection& x, uint32_t number);
// That window as list_windows describes it, without listing the others.
std::optional<TopWindow> describe_window(XConnection& x, uint32_t number, bool on_screen_only);

// A window's rectangle in root coordinates; nullopt when it is gone.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};
std::optional<WindowGeometry> window_geometry(XConnection& x, uint32_t window);

// A rectangle in root coordinates.
struct RootRect {
  int x = 0, y = 0, width = 0, height = 0;
};
// The part of a rectangle that lies on the screen; a width or height of 0 or
// less when none does.
RootRect on_screen_part(const XConnection& x, const RootRect& r);

// Grabs rectangles of the root window as BGRX.
class ScreenGrabber {
 public:
  explicit ScreenGrabber(std::shared_ptr<XConnection> x);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // The rectangle must lie inside the root window. False with *error set on failure.
  bool grab(int x, int y, int width, int height, std::string* error);
  uint8_t* data() { return data_; }
  std::size_t stride() const { return stride_; }

 private:
  bool ensure_shm(std::size_t bytes);
  void release_shm();

  std::shared_ptr<XConnection> x_;
  bool use_shm_ = false;
  uint32_t seg_ = 0;
  int shmid_ = -1;
  uint8_t* shm_ = nullptr;
  std::size_t shm_size_ = 0;
  std::vector<uint8_t> plain_;
  uint8_t* data_ = nullptr;
  std::size_t stride_ = 0;
};

struct CursorImage {
  int x = 0, y = 0;  // top-left corner in root coordinates
  int width = 0, height = 0;
  uint32_t serial = 0;
  std::vector<uint32_t> argb;  // premultiplied
};
std::optional<CursorImage> cursor_image(XConnection& x);

// Blends the cursor into a BGRX picture whose top-left pixel is at (origin_x,
// origin_y) of the root window.
void draw_cursor(uint8_t* bgrx, std::size_t stride, int width, int height, int origin_x, int origin_y,
                 const CursorImage& cursor);

}  // namespace tavro::platform::linux_backend
