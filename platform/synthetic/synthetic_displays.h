// A displays back end for tests: answers whatever the test put in it.
#pragma once

#include <mutex>

#include "platform/displays.h"

namespace tavro::platform::synthetic {

// A test loads a State with set and passes the object wherever a displays::Backend is expected.
// set and the queries share m_, so the state may be replaced from another thread between two
// queries.
class SyntheticDisplays : public displays::Backend {
 public:
  struct Display {
    displays::DisplayId id = 0;
    int width = 0, height = 0;             // logical size
    // Left empty, this gives the same nullopt answer as an unknown display.
    std::optional<displays::DisplayMode> mode;
    std::optional<displays::Image> image;
  };
  // In a default State both list calls fail while permission is granted, so a test fills in just
  // what it needs to succeed.
  struct State {
    std::optional<std::vector<Display>> displays;  // nullopt: the display list call fails
    displays::DisplayId main = 0;
    std::optional<int64_t> main_screen_max_fps;
    std::optional<std::vector<displays::WindowInfo>> windows;  // nullopt: the window list call fails
    // Keyed by window id; window_image answers nullopt for an id without an entry.
    std::map<uint32_t, displays::Image> window_images;
    bool permission = true;
  };

  // Replaces the state whole, so fields the new one leaves out return to their defaults. The
  // request counter is not part of State and keeps counting across calls.
  void set(State state) {
    std::lock_guard lk(m_);
    s_ = std::move(state);
  }
  int permission_requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }

  std::optional<std::vector<displays::DisplayId>> active_display_list(uint32_t max) override;
  displays::DisplayId main_display_id() override;
  int display_pixels_wide(displays::DisplayId d) override;
  int display_pixels_high(displays::DisplayId d) override;
  std::optional<displays::DisplayMode> display_mode(displays::DisplayId d) override;
  std::optional<int64_t> main_screen_maximum_frames_per_second() override;
  std::optional<std::vector<displays::WindowInfo>> window_list_info(uint32_t options, uint32_t relative_to) override;
  std::optional<displays::Image> display_image(displays::DisplayId d) override;
  std::optional<displays::Image> window_image(uint32_t window, uint32_t, uint32_t) override;
  bool preflight_screen_capture_access() override;
  bool request_screen_capture_access() override;

 private:
  const Display* find(displays::DisplayId d) const;
  // Mutable so that the const permission_requests can lock it.
  mutable std::mutex m_;
  State s_;
  int requests_ = 0;
};

}  // namespace tavro::platform::synthetic
