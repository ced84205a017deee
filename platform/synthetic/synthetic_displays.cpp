/*
 * Answers display and window queries from one stored state instead of asking the system. Each
 * public method holds m_ for its whole body and returns a copy, so an answer stays valid after a
 * test swaps the state. Queries about one display go through find and turn a missing display into
 * 0 or nullopt.
 */
#include "platform/synthetic/synthetic_displays.h"

namespace tavro::platform::synthetic {

using namespace displays;

// Takes no lock: m_ is not recursive, so the caller must already hold it, and the pointer is good
// only until the caller lets go. Null covers both a failed display list and an unknown id; with
// duplicate ids the first one wins.
const SyntheticDisplays::Display* SyntheticDisplays::find(DisplayId d) const {
  if (!s_.displays) return nullptr;
  for (const auto& x : *s_.displays) {
    if (x.id == d) return &x;
  }
  return nullptr;
}

std::optional<std::vector<DisplayId>> SyntheticDisplays::active_display_list(uint32_t max) {
  std::lock_guard lk(m_);
  if (!s_.displays) return std::nullopt;
  std::vector<DisplayId> ids;
  for (const auto& d : *s_.displays) {
    // Stored order decides what a small max keeps: three displays with max 2 give the first two,
    // and max 0 gives an empty list, not nullopt.
    if (ids.size() < max) ids.push_back(d.id);
  }
  return ids;
}

DisplayId SyntheticDisplays::main_display_id() {
  std::lock_guard lk(m_);
  return s_.main;
}

int SyntheticDisplays::display_pixels_wide(DisplayId d) {
  std::lock_guard lk(m_);
  const Display* x = find(d);
  return x ? x->width : 0;
}

int SyntheticDisplays::display_pixels_high(DisplayId d) {
  std::lock_guard lk(m_);
  const Display* x = find(d);
  return x ? x->height : 0;
}

std::optional<DisplayMode> SyntheticDisplays::display_mode(DisplayId d) {
  std::lock_guard lk(m_);
  const Display* x = find(d);
  return x ? x->mode : std::nullopt;
}

std::optional<int64_t> SyntheticDisplays::main_screen_maximum_frames_per_second() {
  std::lock_guard lk(m_);
  return s_.main_screen_max_fps;
}

std::optional<std::vector<WindowInfo>> SyntheticDisplays::window_list_info(uint32_t, uint32_t) {
  std::lock_guard lk(m_);
  return s_.windows;
}

std::optional<Image> SyntheticDisplays::display_image(DisplayId d) {
  std::lock_guard lk(m_);
  const Display* x = find(d);
  return x ? x->image : std::nullopt;
}

std::optional<Image> SyntheticDisplays::window_image(uint32_t window, uint32_t, uint32_t) {
  std::lock_guard lk(m_);
  auto it = s_.window_images.find(window);
  if (it == s_.window_images.end()) return std::nullopt;
  return it->second;
}

bool SyntheticDisplays::preflight_screen_capture_access() {
  std::lock_guard lk(m_);
  return s_.permission;
}

bool SyntheticDisplays::request_screen_capture_access() {
  std::lock_guard lk(m_);
  // Counted whether or not access is granted; preflight leaves the counter alone.
  ++requests_;
  return s_.permission;
}

}  // namespace tavro::platform::synthetic
