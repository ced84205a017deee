/*
 * Answers questions about displays and windows, and takes pictures of them, by querying the X
 * server afresh. No connection or result is kept between calls, so a call sees the server as it is
 * then and ids may go stale in between. Display queries go through the monitor list, whose first
 * entry counts as the main one. Both picture methods work out a root rectangle and hand it to one
 * grabbing helper. Failure to connect shows as an empty optional, 0 or false, depending on the
 * return type.
 */
#include "platform/linux/x11_displays.h"

#include <cmath>

#include "platform/linux/x11.h"

namespace tavro::platform::linux_backend {

using namespace displays;

namespace {

// The monitor with that id; the id 0 stands for the main display.
std::optional<Monitor> find_monitor(XConnection& x, DisplayId id) {
  auto all = list_monitors(x);
  if (all.empty()) return std::nullopt;
  // Relies on list_monitors putting the main monitor first, so 0 never has to match a real id.
  if (id == 0) return all.front();
  for (const auto& m : all) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

// The part of a root rectangle that is on the screen, as RGBA of the whole
// rectangle (black where it is off the screen).
std::optional<Image> grab_rect(const std::shared_ptr<XConnection>& x, int gx, int gy, int gw, int gh) {
  // Rejects empty sizes here, since the casts to size_t below would turn a negative one into a
  // huge allocation.
  if (gw <= 0 || gh <= 0) return std::nullopt;
  // Clips before grabbing, so only pixels inside the root are requested. A 40x20 rectangle at
  // (780, 590) on an 800x600 screen leaves 20x10 at the same origin.
  const auto [vx, vy, vw, vh] = on_screen_part(*x, RootRect{gx, gy, gw, gh});
  Image img;
  img.width = gw;
  img.height = gh;
  img.rgba.assign(static_cast<std::size_t>(gw) * gh * 4, 0);
  // Alpha is set for the whole picture up front; the copy loop below writes only the three colour
  // bytes.
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  // A rectangle wholly off the screen is still a success and yields an opaque black picture; an
  // empty optional means that the size was empty or the grab failed.
  if (vw <= 0 || vh <= 0) return img;
  ScreenGrabber grabber(x);
  if (!grabber.grab(vx, vy, vw, vh, nullptr)) return std::nullopt;
  for (int r = 0; r < vh; ++r) {
    const uint8_t* s = grabber.data() + static_cast<std::size_t>(r) * grabber.stride();
    // The offset places the visible part inside the full picture. With gx = -10 and vx = 0, each
    // row starts 10 pixels in and the columns before it stay black.
    uint8_t* d = img.rgba.data() + (static_cast<std::size_t>(vy - gy + r) * gw + (vx - gx)) * 4;
    for (int c = 0; c < vw; ++c) {
      // The grabbed pixels are in B, G, R order, so the first and third bytes change places.
      d[4 * c] = s[4 * c + 2];
      d[4 * c + 1] = s[4 * c + 1];
      d[4 * c + 2] = s[4 * c];
    }
  }
  return img;
}

WindowInfo info_of(const TopWindow& w) {
  WindowInfo info;
  info[kWindowNumber] = int64_t{w.number};
  info[kWindowLayer] = int64_t{w.layer};
  // Unknown facts are left out rather than stored as 0 or an empty string, so readers must test
  // for the key before using it.
  if (w.pid != 0) info[kWindowOwnerPID] = int64_t{w.pid};
  if (!w.app_name.empty()) info[kWindowOwnerName] = w.app_name;
  if (!w.title.empty()) info[kWindowName] = w.title;
  info[kWindowBoundsX] = int64_t{w.x};
  info[kWindowBoundsY] = int64_t{w.y};
  info[kWindowBoundsWidth] = int64_t{w.width};
  info[kWindowBoundsHeight] = int64_t{w.height};
  return info;
}

}  // namespace

std::optional<std::vector<DisplayId>> X11Displays::active_display_list(uint32_t max_displays) {
  auto x = XConnection::open(nullptr);
  if (!x) return std::nullopt;
  std::vector<DisplayId> ids;
  for (const auto& m : list_monitors(*x)) {
    // Tested before adding, so a limit of 0 gives an empty list, which differs from the empty
    // optional of a failed connection.
    if (ids.size() >= max_displays) break;
    ids.push_back(m.id);
  }
  return ids;
}

DisplayId X11Displays::main_display_id() {
  auto x = XConnection::open(nullptr);
  if (!x) return 0;
  auto all = list_monitors(*x);
  return all.empty() ? 0 : all.front().id;
}

int X11Displays::display_pixels_wide(DisplayId display) {
  auto x = XConnection::open(nullptr);
  if (!x) return 0;
  auto m = find_monitor(*x, display);
  return m ? m->width : 0;
}

int X11Displays::display_pixels_high(DisplayId display) {
  auto x = XConnection::open(nullptr);
  if (!x) return 0;
  auto m = find_monitor(*x, display);
  return m ? m->height : 0;
}

std::optional<DisplayMode> X11Displays::display_mode(DisplayId display) {
  auto x = XConnection::open(nullptr);
  if (!x) return std::nullopt;
  auto m = find_monitor(*x, display);
  if (!m) return std::nullopt;
  // Width and height fall back to the monitor's own size independently when the mode does not give
  // them.
  return DisplayMode{m->mode_width > 0 ? m->mode_width : m->width, m->mode_height > 0 ? m->mode_height : m->height,
                     m->refresh_hz};
}

std::optional<int64_t> X11Displays::main_screen_maximum_frames_per_second() {
  auto x = XConnection::open(nullptr);
  if (!x) return std::nullopt;
  auto all = list_monitors(*x);
  // A rate of 0 means it is not known, and is reported as no value instead of 0 frames per second.
  // A known rate is rounded to the nearest whole number, so 59.94 becomes 60.
  if (all.empty() || all.front().refresh_hz <= 0) return std::nullopt;
  return static_cast<int64_t>(std::lround(all.front().refresh_hz));
}

std::optional<std::vector<WindowInfo>> X11Displays::window_list_info(uint32_t options, uint32_t relative_to) {
  auto x = XConnection::open(nullptr);
  if (!x) return std::nullopt;
  const bool on_screen_only = (options & kOptionOnScreenOnly) != 0;
  const uint32_t relative_options = kOptionOnScreenAboveWindow | kOptionOnScreenBelowWindow | kOptionIncludingWindow;
  // A relative flag counts only together with a window number; with relative_to 0 such flags are
  // ignored and the full list is returned.
  const bool relative = relative_to != 0 && (options & relative_options) != 0;
  // The equality holds only when including is the sole relative flag. Combined with above or
  // below, the stacking order is needed and the full list is walked.
  if (relative && (options & relative_options) == kOptionIncludingWindow) {
    // One window by itself, as callers ask while a capture of it runs: found
    // by its number rather than by describing every window.
    std::vector<WindowInfo> out;
    auto w = describe_window(*x, relative_to, on_screen_only);
    if (w && !((options & kOptionExcludeDesktopElements) && w->layer == kLayerDesktop)) out.push_back(info_of(*w));
    return out;
  }
  const auto windows = list_windows(*x, on_screen_only);
  // The list size serves as "not found". In a relative query it makes `keep` false for every
  // window, so an unknown number gives an empty list.
  std::size_t at = windows.size();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].number == relative_to) at = i;
  }
  std::vector<WindowInfo> out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const TopWindow& w = windows[i];
    if (relative) {
      // Front to back: windows before `at` are above it, after it below.
      const bool keep = at < windows.size() && (((options & kOptionIncludingWindow) && i == at) ||
                                                ((options & kOptionOnScreenAboveWindow) && i < at) ||
                                                ((options & kOptionOnScreenBelowWindow) && i > at));
      if (!keep) continue;
    }
    // Desktop windows are dropped only after positions are settled, so one can still serve as the
    // reference window.
    if ((options & kOptionExcludeDesktopElements) && w.layer == kLayerDesktop) continue;
    out.push_back(info_of(w));
  }
  return out;
}

std::optional<Image> X11Displays::display_image(DisplayId display) {
  auto x = XConnection::open(nullptr);
  if (!x) return std::nullopt;
  auto m = find_monitor(*x, display);
  if (!m) return std::nullopt;
  return grab_rect(x, m->x, m->y, m->width, m->height);
}

// Both option arguments are ignored. The window's number is first turned into its X id, and a
// window that is not viewable gives no picture.
std::optional<Image> X11Displays::window_image(uint32_t window, uint32_t, uint32_t) {
  auto x = XConnection::open(nullptr);
  if (!x) return std::nullopt;
  const auto id = find_window(*x, window);
  if (!id) return std::nullopt;
  auto geo = window_geometry(*x, *id);
  if (!geo || !geo->viewable) return std::nullopt;
  return grab_rect(x, geo->x, geo->y, geo->width, geo->height);
}

bool X11Displays::preflight_screen_capture_access() { return XConnection::open(nullptr) != nullptr; }

bool X11Displays::request_screen_capture_access() { return preflight_screen_capture_access(); }

}  // namespace tavro::platform::linux_backend
