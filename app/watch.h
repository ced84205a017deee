// The watch window's state: the viewer's status texts and its newest
// picture, taken about every 8 ms from the viewer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/host.h"
#include "rtc/viewer/viewer.h"

namespace tavro::watch {

using rtc::viewer::VideoFrame;
using rtc::viewer::ViewerEvent;

inline constexpr std::string_view kConnecting = "conectando…";

struct WatchState {
  std::string status{kConnecting};
  std::shared_ptr<const VideoFrame> picture;
  std::uint64_t last_frame_count = 0;
  bool ended = false;
};

// A picture is shown only when it holds width × height × 4 bytes.
bool picture_usable(const VideoFrame& f);

// One tick of the frame pump: applies every queued viewer event, then takes
// the newest picture when the viewer's frame counter moved. True when the
// window must be drawn again. `Viewer` offers try_event, frame_count and
// take_frame.
template <class Viewer>
bool pump_once(WatchState& s, Viewer& viewer) {
  bool dirty = false;
  while (auto ev = viewer.try_event()) {
    s.status = ev->text;
    if (ev->kind == ViewerEvent::Kind::Ended) s.ended = true;
    dirty = true;
  }
  std::uint64_t count = viewer.frame_count();
  if (count != s.last_frame_count) {
    if (auto frame = viewer.take_frame()) {
      s.last_frame_count = count;
      if (picture_usable(*frame)) {
        s.picture = std::make_shared<const VideoFrame>(std::move(*frame));
        dirty = true;
      }
    }
  }
  return dirty;
}

struct WatchView {
  bool status_box = true;
  std::string status_text;
  ui::Rgb status_colour{216, 216, 216};
};

WatchView render(const WatchState& s);

}  // namespace tavro::watch
